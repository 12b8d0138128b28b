#pragma once
// Monitoring statistics computed in the database: files found and ignored, uploads per state
// with their bytes, per target and over all targets, and the tray's count of active uploads.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tovrel::database::repositories {

struct MonitorStats {
  std::int64_t files_discovered = 0;
  std::int64_t files_sending = 0;
  std::int64_t files_enqueued = 0;
  std::int64_t files_uploaded = 0;
  std::int64_t files_failed = 0;
  std::int64_t files_ignored = 0;
  std::int64_t files_preparing = 0;
  std::int64_t bytes_uploaded = 0;
  std::int64_t bytes_discovered = 0;
  std::int64_t bytes_ignored = 0;
  std::int64_t bytes_enqueued = 0;
  std::int64_t bytes_sending = 0;
  std::int64_t bytes_failed = 0;
  std::int64_t bytes_preparing = 0;

  bool operator==(const MonitorStats&) const = default;
};

void to_json(nlohmann::ordered_json& j, const MonitorStats& s);

// All zeros for a target without a live monitoring.
std::expected<MonitorStats, std::string> get_monitor_stats(std::string_view target_id);
std::expected<MonitorStats, std::string> get_all_monitor_stats();

struct ActiveUploads {
  std::int64_t sending = 0;  // uploading or retrying
  std::int64_t waiting = 0;  // pending or preparing
};
std::expected<ActiveUploads, std::string> get_all_active_uploads();

}  // namespace tovrel::database::repositories
