#pragma once
// The start of a monitoring: checks the folder, refuses one that overlaps another active
// monitoring, skips a start already in effect, writes the target and monitoring rows, runs the
// coordinator's phases to their end and then registers the folder's subfolders.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "actors/monitoring/coordinator.hpp"
#include "actors/monitoring/messages.hpp"
#include "actors/registry.hpp"
#include "database/sqlite.hpp"
#include "platform/app_handle.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::monitoring {

struct StartMonitorArgs {
  std::string target_id{};
  std::string target_type{};  // "album" or "evento"
  std::string target_name{};
  std::string folder_path{};
  bool include_subdirs = false;
  std::optional<bool> verify_in_server{};  // absent: true
};

struct SyncErrorPayload {
  std::string target_id;
  std::string message;
};
nlohmann::ordered_json to_json(const SyncErrorPayload& payload);

struct OverlappingMonitoring {
  std::string target_id;
  std::string target_name;
  std::string root_path;
};

// The first active monitoring whose root is the folder, holds it or lies inside it; the same
// target's own row counts unless its folder and include-subfolders flag are the requested ones.
std::expected<std::optional<OverlappingMonitoring>, std::string> find_overlapping_active_monitoring(
    database::Connection& conn, const std::string& target_id, const std::string& folder_path,
    bool include_subdirs);

// Updates the target's row, whatever its status (the bookmark stays only for the same root),
// or inserts an active one; answers its id.
std::expected<std::int64_t, std::string> get_or_create_monitoring(const std::string& target_id,
                                                                  const std::string& folder_path,
                                                                  bool include_subdirs);

struct StartMonitorDeps {
  // The target's collection id (started on the web service when missing); empty: the
  // program's own, actors::upload::ensure_collection_id.
  std::function<std::expected<std::string, std::string>(const std::string& target_id,
                                                        const std::string& target_type)>
      ensure_collection_id;
  // The cleanup after the web service no longer knows the target: target id, reason. Empty:
  // the target cleanup.
  std::function<void(const std::string& target_id, const std::string& reason)>
      handle_target_not_found;
  // Empty: the registry's get_active_monitors and coordinator.
  std::function<std::expected<actors::monitoring::ActiveMonitors, std::string>()> active_monitors;
  std::function<
      std::expected<std::shared_ptr<actors::monitoring::MonitoringCoordinator>, std::string>()>
      coordinator;
  // Runs the subfolder registration off the caller; empty: runtime::spawn.
  std::function<void(std::function<void()>)> spawn;
  // Where the folder is looked for.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

// Answers the target id once the phases ran (or the start was in effect already). Errors are
// Validation for an overlap and Internal otherwise, carrying the texts the interface shows.
std::expected<std::string, shared::AppError> start_monitor(
    const std::shared_ptr<platform::AppHandle>& app, const StartMonitorArgs& args,
    const StartMonitorDeps& deps);

// Lists the folder's subfolders, records the unknown ones in the target's folder map and tells
// the interface; ends with "sync-complete".
void discover_and_register_subfolders(const std::shared_ptr<platform::AppHandle>& app,
                                      const std::string& target_id, const std::string& folder_path);

// What get_monitor_status answers: a fixed record (the command looks nothing up).
struct WatcherStatus {
  std::string target_id{};
  std::string folder_path{};
  bool recursive = true;
  bool active = false;
  std::uint64_t total_events = 0;
  // Seconds and nanoseconds since the Unix epoch.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> last_event_at{};

  nlohmann::ordered_json to_json() const;
};

// Stops the target's watcher (its monitoring row and queued uploads stay as they are) and
// records "monitoring.stopped" in the activity log; a log entry that cannot be stored only warns.
std::expected<void, shared::AppError> stop_monitor(
    const std::string& target_id, const actors::RegistryCell& registry = actors::ACTOR_REGISTRY());
// The targets the discovery actor watches; [] (with a WARN) when it cannot be asked.
std::vector<std::string> get_active_monitor_ids(
    const actors::RegistryCell& registry = actors::ACTOR_REGISTRY());
WatcherStatus get_monitor_status(const std::string& target_id);

}  // namespace tovrel::interface::monitoring
