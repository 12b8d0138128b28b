#pragma once
// The start-up report: which version runs on which machine and how much the user's database
// holds, posted to the web service, which answers the versions it expects; and the local check
// of its "update required" flag against the minimum version.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::interface::system {

struct VersionInfo {
  std::string min_version;
  std::string recommended_version;
  std::string latest_version;
  bool update_required = false;
  bool update_available = false;
  bool force_update = false;
  std::optional<std::string> store_url;
  std::optional<std::string> release_notes;
  nlohmann::json feature_flags = nlohmann::json::object();  // passed on as received

  // Every field, in field order; absent texts as null.
  nlohmann::ordered_json to_json() const;
  // Strict: every field but store_url and release_notes required, exact JSON types.
  static std::expected<VersionInfo, std::string> from_json(const nlohmann::json& value);
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// Answered when the service replies outside 2xx: every version `app_version`, no flags.
VersionInfo neutral_version_info(std::string_view app_version);

// Settles update_required: unless force_update, it is whether `current_version` is below
// min_version (major.minor.patch); versions that cannot be read leave the service's flag.
VersionInfo normalize_version_info(VersionInfo info, std::string_view current_version);

// The version block of a 2xx reply {"success", "message", "version_info"}; unknown keys are
// skipped, a repeated key anywhere, a wrong type or anything after the object fails.
std::expected<VersionInfo, std::string> read_startup_response(std::string_view body);

struct ReportOptions {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
};

// Token, system information and the five metric groups, then one POST to "/uploader/startup"
// on a client of its own, never retried. Fails with the Portuguese text of the step that
// failed; nothing after it runs.
std::expected<VersionInfo, std::string> report_info_to_api(const ReportOptions& options = {});

}  // namespace tovrel::interface::system
