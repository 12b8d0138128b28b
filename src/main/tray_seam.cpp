#include "main/tray_seam.hpp"

#include "main/shell/window_shell.hpp"
#include "modules/tray/icon.hpp"
#include "modules/tray/polling.hpp"
#include "platform/desktop/appindicator_tray.hpp"
#include "platform/tray.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {

// Beside the window, the desktop's status-notifier icon on the window's main loop; without a
// window (or when the desktop has none) the null tray: its creation succeeds and the menu
// logic runs.
std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle> app) {
  std::shared_ptr<platform::TrayBackend> backend = std::make_shared<platform::NullTrayBackend>();
  if (dynamic_cast<shell::WindowShell*>(app.get()) != nullptr) {
    if (auto dir = app->app_data_dir()) {
      if (auto tray = platform::desktop::make_appindicator_tray(*dir / "tray")) {
        backend = std::move(*tray);
      } else {
        telemetry::warn("app::tray", "[Tray] ícone da bandeja indisponível",
                        {telemetry::error_field("error", tray.error())});
      }
    }
  }
  return modules::tray::create_tray(std::move(app), std::move(backend));
}

void start_program_tray_polling(std::shared_ptr<platform::AppHandle>) {
  modules::tray::spawn_tray_polling_task();
}

}  // namespace tovrel::main
