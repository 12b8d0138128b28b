// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one).
#include "interface/monitoring/commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interface/ipc/commands.hpp"
#include "interface/monitoring/config.hpp"
#include "interface/monitoring/files.hpp"
#include "interface/monitoring/stats.hpp"

namespace tovrel::interface {

namespace monitoring {

namespace {

// The start's dependencies, filled from the registry the commands talk to.
StartMonitorDeps start_deps(const MonitoringCommandSettings& settings,
                            const actors::RegistryCell* registry) {
  // Works on a copy: a dependency the caller has set is kept, and only the empty ones below are
  // filled in.
  StartMonitorDeps deps = settings.start;
  if (!deps.active_monitors) {
    // Captures the pointer, not a result, so the monitors are looked up each time a start asks for
    // them. The registry must therefore outlive the table that holds these rows.
    deps.active_monitors = [registry] { return actors::get_active_monitors(*registry); };
  }
  if (!deps.coordinator) {
    // Also resolved on use rather than at registration, so building the table does not ask the
    // registry for its coordinator.
    deps.coordinator = [registry] { return actors::coordinator(*registry); };
  }
  return deps;
}

}  // namespace

// Adds the area's rows; no handler runs here. Every row is Async, so calls may overlap on
// different threads, and whatever a lambda captures is shared by all calls of that row and must
// stay unchanged or be synchronised. The settings may go away on return, because the rows keep
// only copies and the registry pointer. A name already in the table is logged and skipped by
// CommandTable::insert.
void add_monitoring_commands(ipc::CommandTable& table, MonitoringCommandSettings settings) {
  using ipc::RunMode;
  using shared::AppError;
  using Monitoring = database::repositories::Monitoring;
  // A null registry selects the process-wide one. The rows that stop, list, start or delete by
  // target take this same pointer, so they all act on one set of monitors.
  const actors::RegistryCell* registry =
      settings.registry != nullptr ? settings.registry : &actors::ACTOR_REGISTRY();

  // Statistics.
  table.add("get_all_monitor_stats", RunMode::Async, [] { return get_all_monitor_stats(); });
  table.add("get_monitor_stats", RunMode::Async, {"targetId"},
            [](std::string target_id) { return get_monitor_stats(target_id); });
  // Accepted and answered; the stored counters are not touched.
  table.add("increment_monitor_counters", RunMode::Async, {"id", "discovered", "uploaded"},
            [](std::string, std::int64_t, std::int64_t) {});
  table.add("get_targets_stats", RunMode::Async, {"targetIds"},
            [](std::vector<std::string> ids) { return get_targets_stats(ids); });

  // Configuration.
  table.add("validate_auto_folder", RunMode::Async, {"folderPath"},
            [](std::string folder_path) { return validate_auto_folder(folder_path); });
  table.add("delete_monitoring", RunMode::Async, {"id"},
            [](std::string id) { return delete_monitoring(id); });
  table.add("get_monitoring", RunMode::Async, {"id"},
            [](std::string id) { return get_monitoring(id); });
  // The whole record is one argument: if config cannot be read as a Monitoring, the call is
  // rejected before save_monitoring is reached.
  table.add("save_monitoring", RunMode::Async, {"config"},
            [](Monitoring config) { return save_monitoring(config); });
  table.add("get_monitorings_states", RunMode::Async, [] { return get_monitorings_states(); });
  table.add("update_monitoring_config", RunMode::Async, {"targetId", "watchPath", "watchSubdirs"},
            [](std::string target_id, std::optional<std::string> watch_path,
               std::optional<bool> watch_subdirs) {
              // Left-out fields arrive as nullopt, not as an empty path or false. A call with only
              // targetId and watchSubdirs = false passes nullopt for the path and an engaged false
              // for the flag.
              return update_monitoring_config(target_id, watch_path, watch_subdirs);
            });
  table.add("update_monitor_status", RunMode::Async, {"id", "status", "lastError"},
            [](std::string id, std::string status, std::optional<std::string> last_error) {
              // An absent lastError and a null one both become nullopt, so the two cannot be told
              // apart from here on.
              return update_monitor_status(id, status, last_error);
            });
  table.add("clear_all_monitorings", RunMode::Async, [] { return clear_all_monitorings(); });
  table.add("delete_monitoring_by_target", RunMode::Async, {"targetId", "targetType"},
            [registry](std::string target_id, std::string /*target_type*/) {
              // The target type plays no part in the delete, yet its key is still required: the
              // parameter is a plain string, so a call without it is rejected. Dropping the key
              // alone breaks the build, since add_typed demands one key per parameter.
              return delete_monitoring_by_target(target_id, *registry);
            });
  table.add("get_all_monitorings", RunMode::Async, [] { return get_all_monitorings(); });
  table.add("get_monitoring_by_target", RunMode::Async, {"targetId", "targetType"},
            [](std::string target_id, std::string /*target_type*/) {
              // As in the delete by target, the type must be sent but only the id selects the
              // monitoring.
              return get_monitoring_by_target(target_id);
            });
  // The context comes first and has no key, so five parameters go with four keys and targetId
  // pairs with the second parameter. The order of the keys is what binds them: swapping targetType
  // and targetName would still compile, as both are strings.
  table.add("select_monitoring_folder", RunMode::Async,
            {"targetId", "targetType", "targetName", "includeSubdirs"},
            [](const ipc::CallContext& ctx, std::string target_id, std::string target_type,
               std::string target_name, bool include_subdirs) {
              // The raw pointer stays valid during the call because the Invocation behind ctx
              // holds a shared_ptr to the app; it must not be kept beyond that without its own
              // ownership.
              return select_monitoring_folder(ctx.app().get(), target_id, target_type, target_name,
                                              include_subdirs);
            });

  // File queries.
  table.add(
      "query_monitoring_files_paginated", RunMode::Async, {"params"},
      [](MonitoringFilesQueryParams params) { return query_monitoring_files_paginated(params); });
  table.add("get_duplicate_locations", RunMode::Async, {"fileName", "checksum"},
            [](std::string file_name, std::optional<std::string> checksum) {
              return get_duplicate_locations(file_name, checksum);
            });
  table.add("get_file_checksum_info_by_path", RunMode::Async, {"path"},
            [](std::string path) { return get_file_checksum_info_by_path(path); });
  table.add("get_file_checksum_info", RunMode::Async, {"fileId"},
            [](std::int64_t file_id) { return get_file_checksum_info(file_id); });
  table.add("count_files_by_status", RunMode::Async, {"targetId"},
            [](std::string target_id) { return count_files_by_status(target_id); });
  table.add("get_discovered_files", RunMode::Async, {"targetId", "limit"},
            [](std::optional<std::string> target_id, std::optional<std::uint64_t> limit) {
              // Both arguments are optional, so an empty argument object is a valid call and
              // passes two nullopts on; this row sets no default limit itself.
              return get_discovered_files(target_id, limit);
            });
  table.add("get_ignored_files", RunMode::Async, {"targetId", "limit"},
            [](std::optional<std::string> target_id, std::optional<std::uint64_t> limit) {
              return get_ignored_files(target_id, limit);
            });
  table.add("get_files_by_status", RunMode::Async, {"targetId", "status", "limit"},
            [](std::string target_id, std::string status, std::optional<std::uint64_t> limit) {
              // Unlike the two rows above, the target and the status are required here; only the
              // limit may be left out.
              return get_files_by_status(target_id, status, limit);
            });

  // The watcher.
  table.add("get_monitor_status", RunMode::Async, {"targetId"},
            [](std::string target_id) { return get_monitor_status(target_id); });
  // The registry is read when the call runs, so the answer reflects the monitors of that moment
  // and not those at registration.
  table.add("get_active_monitors", RunMode::Async,
            [registry] { return get_active_monitor_ids(*registry); });
  table.add("stop_monitor", RunMode::Async, {"targetId"},
            [registry](std::string target_id) { return stop_monitor(target_id, *registry); });
  table.add(
      "start_monitor", RunMode::Async,
      {"targetId", "targetType", "targetName", "folderPath", "includeSubdirs", "verifyInServer"},
      [deps = start_deps(settings, registry)](const ipc::CallContext& ctx, std::string target_id,
                                              std::string target_type, std::string target_name,
                                              std::string folder_path, bool include_subdirs,
                                              std::optional<bool> verify_in_server) {
        // Passes the shared_ptr itself, so the callee can share ownership of the app, unlike the
        // folder row's raw pointer. The strings can be moved because the handler receives its own
        // values for each call, while deps was built once at registration and is reused by every
        // start. The designated initialisers must keep the order in which the struct declares its
        // fields.
        return start_monitor(ctx.app(),
                             {.target_id = std::move(target_id),
                              .target_type = std::move(target_type),
                              .target_name = std::move(target_name),
                              .folder_path = std::move(folder_path),
                              .include_subdirs = include_subdirs,
                              .verify_in_server = verify_in_server},
                             deps);
      });
}

}  // namespace monitoring

void register_monitoring_commands(ipc::CommandTable& table) {
  // Passes no settings, so the program's own table gets the default argument declared with
  // add_monitoring_commands; a caller that needs another registry or other start dependencies
  // calls that function directly.
  monitoring::add_monitoring_commands(table);
}

}  // namespace tovrel::interface
