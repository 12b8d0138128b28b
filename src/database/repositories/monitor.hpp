#pragma once
// Repository of the `monitorings` table: the monitorings the interface lists, their compact
// states and per-target counts, status changes, soft deletion and the folder bookmark.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

struct Monitoring {
  std::int64_t id = 0;
  std::string target_id;
  std::string target_name;
  std::string target_type;
  std::string folder_path;
  std::optional<std::int64_t> folder_id;
  bool include_subdirs = true;
  std::string status;
  std::optional<std::string> last_error;
  std::optional<std::string> last_scan_at;
  std::optional<std::string> access_bookmark_base64;
  bool access_bookmark_stale = false;
  std::int64_t total_files_discovered = 0;
  std::int64_t total_files_uploaded = 0;
  std::string created_at;
  std::string updated_at;

  // The record as the interface sends it: every key but folder_id, last_error, last_scan_at,
  // the bookmark and its stale flag (absent: false) is required.
  static std::expected<Monitoring, std::string> from_json(const nlohmann::json& value);
};

struct MonitoringStateItem {
  std::string target_id;
  std::string target_type;
  std::string target_name;
  std::string watch_path;
  bool watch_subdirs = true;
  std::string status;
  std::optional<std::int64_t> folder_id;
  bool requires_reauthorization = false;
  bool access_bookmark_stale = false;
};

struct TargetStats {
  std::string target_id;
  std::int64_t discovered = 0;
  std::int64_t uploaded = 0;
};

// The live monitoring whose root folder holds a file, with its bookmark.
struct BookmarkMatch {
  std::string target_id;
  std::string root_path;
  std::string bookmark_base64;
  bool stale = false;
};

void to_json(nlohmann::ordered_json& j, const Monitoring& m);
void to_json(nlohmann::ordered_json& j, const MonitoringStateItem& s);
void to_json(nlohmann::ordered_json& j, const TargetStats& s);

std::expected<std::vector<Monitoring>, std::string> get_all_monitorings();
std::expected<std::vector<MonitoringStateItem>, std::string> get_monitorings_states();
// The live monitorings paused with `reason_prefix` followed by their own root as last_error.
std::expected<std::vector<MonitoringStateItem>, std::string> get_monitorings_paused_for_root(
    std::string_view reason_prefix);
std::expected<std::vector<TargetStats>, std::string> get_targets_stats(
    const std::vector<std::string>& target_ids);
std::expected<std::optional<Monitoring>, std::string> get_monitoring_by_target(
    std::string_view target_id);
std::expected<std::optional<std::int64_t>, std::string> get_monitoring_id_only(
    std::string_view target_id);
// The same on the caller's connection.
std::expected<std::optional<std::int64_t>, std::string> get_monitoring_id_only(
    Connection& conn, std::string_view target_id);

// `target` is a target id or a monitor key ("album:<id>", "evento:<id>").
std::expected<void, std::string> update_monitor_status(
    std::string_view target, std::string_view status, const std::optional<std::string>& last_error);
std::expected<void, std::string> mark_monitoring_as_deleted(std::string_view target_id);
// Stores the folder the user picked and its bookmark; clears the stale flag. A removed
// monitoring of the target is brought back rather than colliding with it.
std::expected<void, std::string> save_monitoring_folder_access(
    std::string_view target_id, std::string_view root_path, bool include_subdirs,
    const std::optional<std::string>& bookmark_base64);
std::expected<void, std::string> mark_monitoring_bookmark_stale(std::string_view target_id);

// The innermost live monitoring root (whole path components) that holds `file_path` and has
// a bookmark.
std::expected<std::optional<BookmarkMatch>, std::string> find_bookmark_for_file_path(
    std::string_view file_path);

// True when `root` is `path` or one of its ancestors, compared by whole components.
bool path_is_within(std::string_view path, std::string_view root);

}  // namespace tovrel::database::repositories
