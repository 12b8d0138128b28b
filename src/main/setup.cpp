#include "main/setup.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"
#include "interface/monitoring/folder_return.hpp"
#include "main/program.hpp"
#include "main/tray_seam.hpp"
#include "modules/i18n/i18n.hpp"
#include "modules/notifications/notify.hpp"
#include "modules/system/disk_alert.hpp"
#include "modules/upload/recovery.hpp"
#include "runtime/spawn.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {
namespace {

constexpr std::string_view kTarget = "app::setup";

}  // namespace

std::expected<void, std::string> setup_app_handlers(const std::shared_ptr<platform::AppHandle>& app,
                                                    SetupDeps deps) {
  if (!deps.start_actors) deps.start_actors = start_program_actors;
  if (!deps.start_recovery)
    deps.start_recovery = [] { modules::upload::start_periodic_recovery(); };
  if (!deps.start_folder_return) {
    deps.start_folder_return = [](std::shared_ptr<platform::AppHandle> handle) {
      interface::monitoring::start_folder_return_look(handle);
    };
  }
  if (!deps.create_tray) deps.create_tray = create_program_tray;
  if (!deps.start_tray_polling) deps.start_tray_polling = start_program_tray_polling;
  if (!deps.tray_shown) deps.tray_shown = program_tray_shown;

  // 1. The actors, off the main thread; nothing waits for them and nothing retries.
  runtime::spawn("actor-start", [start = deps.start_actors, app] {
    if (auto started = start(app); !started) {
      telemetry::error(kTarget, "[Main] - deu erro ao iniciar os actors",
                       {telemetry::error_field("error", started.error())});
    }
  });
  // 2. The stalled-upload recovery, on its own thread.
  deps.start_recovery();
  // A monitored folder that went away is looked for while the program runs.
  deps.start_folder_return(app);
  // 3. The notification manager; a poisoned slot ends start-up.
  if (auto manager = modules::notifications::init_notification_manager(app); !manager) {
    return std::unexpected(manager.error());
  }
  // 4. The disk alert's handle (a later setting is ignored).
  modules::system::APP_HANDLE().set(app);
  // Every writer's full disk raises the alert, not only the ones that report it.
  database::set_write_outcome_listener(&modules::system::note_write_outcome);
  // 5. The data folder and the language kept in it.
  if (auto dir = app->app_data_dir(); !dir) {
    telemetry::warn(kTarget,
                    "[Main] - não foi possível obter app_data_dir; tray pode iniciar em PT");
  } else {
    modules::i18n::APP_DATA_DIR().set(*dir);
    if (auto stored = modules::i18n::APP_DATA_DIR().get()) modules::i18n::load_locale_file(*stored);
  }
  // 6-7. The tray and its polling.
  if (auto tray = deps.create_tray(app); !tray) return std::unexpected(tray.error());
  deps.start_tray_polling(app);
  // 8. Closing "main" hides it; without the window the shell's own close stays.
  if (app->has_window(platform::kMainWindow)) {
    std::weak_ptr<platform::AppHandle> weak = app;
    app->on_close_requested(platform::kMainWindow, [weak, shown = deps.tray_shown] {
      auto handle = weak.lock();
      return handle ? on_main_window_close(*handle, shown()) : platform::CloseRequest::Allow;
    });
  }
  return {};
}

platform::CloseRequest on_main_window_close(platform::AppHandle& app, bool tray_shown) {
  if (!tray_shown) {
    // Hidden, nothing would bring it back: the taskbar and the launcher do a minimised one.
    telemetry::debug(kTarget, "[Main] - minimizando janela (clique no botão fechar, sem bandeja)");
    (void)app.minimize_window(platform::kMainWindow);
    return platform::CloseRequest::Veto;
  }
  telemetry::debug(kTarget, "[Main] - escondendo janela (clique no botão fechar)");
  (void)app.hide_window(platform::kMainWindow);
  return platform::CloseRequest::Veto;
}

void handle_second_launch(platform::AppHandle& app, const LaunchMessage& launch,
                          const ExtractUploadFiles& extract) {
  telemetry::info(
      "app::single_instance",
      "[SingleInstance] segunda instância bloqueada — focando janela existente",
      {{"argv",
        telemetry::DebugValue{nlohmann::json(launch.argv)
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}},
       {"cwd", launch.cwd}});
  if (app.has_window(platform::kMainWindow)) {
    (void)app.show_window(platform::kMainWindow);
    (void)app.unminimize_window(platform::kMainWindow);
    (void)app.focus_window(platform::kMainWindow);
  }
  if (launch.refused > 0) {
    if (auto sent =
            app.emit(kCliArgsRefusedEvent, nlohmann::ordered_json{{"count", launch.refused}});
        !sent) {
      telemetry::warn("app::single_instance", "[SingleInstance] falha ao emitir cli-args-refused",
                      {telemetry::error_field("error", sent.error())});
    }
  }
  // The later launch ran in a folder of its own: its relative paths name files there.
  auto paths = extract(launch.argv);
  for (auto& path : paths) {
    if (!launch.cwd.empty() && std::filesystem::path(path).is_relative()) {
      path = (std::filesystem::path(launch.cwd) / path).string();
    }
  }
  if (paths.empty()) return;
  if (auto sent = app.emit(kCliArgsEvent, nlohmann::ordered_json(paths)); !sent) {
    telemetry::warn("app::single_instance", "[SingleInstance] falha ao emitir cli-args-received",
                    {telemetry::error_field("error", sent.error())});
  }
}

}  // namespace tovrel::main
