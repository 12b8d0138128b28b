/*
 * Restarts folder monitoring that was paused because the watched folder was missing, once that
 * folder is a directory again. A background thread waits for the database, then alternates between
 * sleeping and one look over the paused rows. In a look, a row whose folder is back goes through
 * the monitor start, then the write of its "active" status, and only then the notification and the
 * event. The database rows carry the state from one look to the next, so a row left paused is
 * simply tried again.
 */
#include "interface/monitoring/folder_return.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "database/connection.hpp"
#include "database/repositories/monitor.hpp"
#include "modules/notifications/notify.hpp"
#include "modules/targets/cleanup.hpp"
#include "platform/fs.hpp"
#include "runtime/sleep.hpp"
#include "runtime/thread.hpp"
#include "shared/time.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::monitoring {

namespace {

constexpr std::string_view kTarget = "app::interface::monitoring::folder_return";

namespace repo = database::repositories;
using modules::targets::cleanup::kRootMissingPrefix;

// The row as the failed start left it: still paused for its folder, or what a cleanup wrote.
bool still_paused_for_folder(const std::string& target_id) {
  // Reads the rows afresh, because the caller's copy predates the start attempt. A failed read
  // counts as not paused, so the caller then leaves the row alone.
  auto paused = repo::get_monitorings_paused_for_root(kRootMissingPrefix);
  if (!paused) return false;
  for (const auto& item : *paused) {
    if (item.target_id == target_id) return true;
  }
  return false;
}

// Tells the user through two independent channels, the notification batch and an emitted event.
// Failure of either is only logged, so neither stops the other nor undoes the restart.
void tell_returned(const std::shared_ptr<platform::AppHandle>& app,
                   const repo::MonitoringStateItem& item) {
  const std::string text = "A pasta voltou; monitoramento retomado: " + item.watch_path;
  if (auto manager = modules::notifications::get_notification_manager()) {
    manager->add_batch("info", {modules::targets::cleanup::folder_entry(item.watch_path)},
                       item.target_id, item.target_name, text);
  } else {
    telemetry::warn(kTarget, "[FolderReturn] NotificationManager não disponível");
  }
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["target_id"] = item.target_id;
  payload["target_name"] = item.target_name;
  payload["path"] = item.watch_path;
  payload["timestamp"] = shared::now_rfc3339();
  // A null handle becomes an error value here, so it ends in the same warning as a failed emit.
  if (auto emitted = app ? app->emit(std::string(kPathReturnedEvent), payload)
                         : std::expected<void, std::string>(
                               std::unexpected(std::string("application handle ausente")));
      !emitted) {
    telemetry::warn(kTarget, "[FolderReturn] Falha ao emitir evento de pasta de volta",
                    {telemetry::error_field("error", emitted.error())});
  }
}

// True only when the watch started and its "active" status was stored. A false result can
// therefore still leave a watch running.
bool restart(const std::shared_ptr<platform::AppHandle>& app, const StartMonitorDeps& deps,
             const repo::MonitoringStateItem& item) {
  telemetry::info(kTarget, "[FolderReturn] Pasta monitorada voltou; reiniciando monitoramento",
                  {{"target_id", item.target_id}, {"path", item.watch_path}});
  auto started = start_monitor(app,
                               {.target_id = item.target_id,
                                .target_type = item.target_type,
                                .target_name = item.target_name,
                                .folder_path = item.watch_path,
                                .include_subdirs = item.watch_subdirs,
                                .verify_in_server = false},
                               deps);
  if (!started) {
    const std::string message = started.error().message();
    telemetry::warn(kTarget, "[FolderReturn] Reinício do monitoramento falhou",
                    {{"target_id", item.target_id}, telemetry::error_field("error", message)});
    // "stopped" is written only over a row that still shows the folder pause, so a status stored
    // during the failed start is kept.
    if (still_paused_for_folder(item.target_id)) {
      (void)repo::update_monitor_status(item.target_id, "stopped", message);
    }
    return false;
  }
  // The watch runs; a failed write leaves the row paused, and the next look, finding the start
  // in effect already, writes it again.
  if (auto written = repo::update_monitor_status(item.target_id, "active", std::nullopt);
      !written) {
    telemetry::warn(
        kTarget, "[FolderReturn] Erro ao gravar status do monitoramento retomado",
        {{"target_id", item.target_id}, telemetry::error_field("error", written.error())});
    return false;
  }
  // Comes after the status write, so a look that could not store "active" announces nothing and
  // the later one that succeeds does.
  tell_returned(app, item);
  return true;
}

}  // namespace

// Returns how many rows were fully restarted: with three paused rows, one folder still absent and
// one failed start, the result is 1. Without a pool or a readable list it is 0.
std::size_t restart_returned_folders(const std::shared_ptr<platform::AppHandle>& app,
                                     const StartMonitorDeps& deps) {
  auto pool = database::published_pool();
  if (!pool) return 0;
  // Created before the rows are read, so that the check in the loop covers the read as well.
  database::PoolPass pass(*pool);
  auto paused = repo::get_monitorings_paused_for_root(kRootMissingPrefix);
  if (!paused) {
    telemetry::warn(kTarget, "[FolderReturn] Erro ao buscar monitoramentos pausados",
                    {telemetry::error_field("error", paused.error())});
    return 0;
  }
  std::size_t restarted = 0;
  for (const auto& item : *paused) {
    // The remaining items were read before the switch, so they are dropped rather than started.
    if (pass.switched()) break;
    // The directory test comes first, so a folder that is still absent costs no start attempt and
    // its row stays paused.
    if (platform::is_directory(*deps.fs, item.watch_path) && restart(app, deps, item)) ++restarted;
  }
  return restarted;
}

// Blocks its caller until `sleep` returns false. The default sleep always returns true, so only a
// supplied one can end the loop.
void look_for_returned_folders(const std::shared_ptr<platform::AppHandle>& app,
                               FolderReturnSettings settings) {
  if (!settings.wait_for_database) {
    settings.wait_for_database = [] { (void)database::wait_for_database_initialized(); };
  }
  if (!settings.sleep) {
    settings.sleep = [](std::chrono::milliseconds duration) {
      runtime::sleep_plain(duration);
      return true;
    };
  }
  // The sleep precedes each look, so the first one happens a full interval after the database wait
  // ends.
  settings.wait_for_database();
  while (settings.sleep(settings.interval)) (void)restart_returned_folders(app, settings.start);
}

// Returns at once; the detached thread holds its own copies of the handle pointer and the
// settings, so the caller's may go away.
void start_folder_return_look(const std::shared_ptr<platform::AppHandle>& app,
                              FolderReturnSettings settings) {
  runtime::start_thread("folder-return", [app, settings = std::move(settings)](std::stop_token) {
    look_for_returned_folders(app, settings);
  }).detach();
}

}  // namespace tovrel::interface::monitoring
