/*
 * Picks the tray backend for the running shell and answers whether its icon can be seen. Creation
 * records in one process-wide slot that a window exists and, once the icon is made, a watch on the
 * tray host; the later question reads that slot under the same mutex. The desktop entry takes its
 * icon from the "tray" folder under the data directory, the one the backend is given. A failed
 * icon, entry or link claim is logged as a warning, and create_tray's result alone decides what
 * create_program_tray returns.
 */
#include "main/tray_seam.hpp"

#include <mutex>

#include "context/app_config.hpp"
#include "main/shell/window_shell.hpp"
#include "modules/tray/icon.hpp"
#include "modules/tray/polling.hpp"
#include "platform/desktop/appindicator_tray.hpp"
#include "platform/desktop/tray_host.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/tray.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {
namespace {

// `window` true with a null `watch` means the icon could not be made, which program_tray_shown
// must tell apart from having no window.
struct HostWatchSlot {
  std::mutex mutex;
  std::shared_ptr<platform::desktop::TrayHostWatch> watch;
  bool window = false;
};

HostWatchSlot& host_watch() {
  static auto* slot = new HostWatchSlot();  // never destroyed: read until the process ends
  return *slot;
}

}  // namespace

// Beside the window, the desktop's status-notifier icon on the window's main loop, and the watch
// of the session's tray host; without a window (or when the desktop has none) the null tray: its
// creation succeeds and the menu logic runs.
std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle> app) {
  std::shared_ptr<platform::TrayBackend> backend = std::make_shared<platform::NullTrayBackend>();
  if (dynamic_cast<shell::WindowShell*>(app.get()) != nullptr) {
    {
      // The inner braces end this lock before the second one below: std::mutex is not recursive.
      // The flag is set first so that a failed icon still counts as a window.
      std::lock_guard lock(host_watch().mutex);
      host_watch().window = true;
    }
    if (auto dir = app->app_data_dir()) {
      if (auto tray = platform::desktop::make_appindicator_tray(*dir / "tray")) {
        backend = std::move(*tray);
        std::lock_guard lock(host_watch().mutex);
        if (!host_watch().watch) host_watch().watch = platform::desktop::TrayHostWatch::start();
      } else {
        telemetry::warn("app::tray", "[Tray] ícone da bandeja indisponível",
                        {telemetry::error_field("error", tray.error())});
      }
    }
  }
  return modules::tray::create_tray(std::move(app), std::move(backend));
}

bool program_tray_shown() {
  auto& slot = host_watch();
  std::lock_guard lock(slot.mutex);
  if (!slot.window) return true;
  return slot.watch && slot.watch->host_present();
}

void register_program_desktop_entry(const std::filesystem::path& data_dir) {
  constexpr std::string_view kTarget = "app::desktop";
  auto executable = platform::running_executable();
  if (!executable) {
    telemetry::warn(kTarget, "[Main] - atalho do aplicativo não gravado",
                    {telemetry::error_field("error", executable.error())});
    return;
  }
  const platform::DesktopEntry entry{context::app_config().product_name,
                                     platform::desktop::tray_icon_file(data_dir / "tray"),
                                     *executable};
  // A sibling of the data folder: /x/share/app gives /x/share/applications. A trailing slash on
  // `data_dir` would make parent_path answer the folder itself.
  const auto applications = data_dir.parent_path() / "applications";
  if (auto wrote = platform::write_desktop_entry(applications, entry); !wrote) {
    telemetry::warn(kTarget, "[Main] - atalho do aplicativo não gravado",
                    {telemetry::error_field("error", wrote.error())});
  } else if (*wrote) {
    telemetry::info(kTarget, "[Main] - atalho do aplicativo gravado",
                    {{"path", (applications / platform::kDesktopEntryFile).string()}});
  }
  // Tried even when the entry could not be written, but not when the executable is unknown.
  if (auto claimed = platform::claim_tovrel_links(); !claimed) {
    telemetry::warn(kTarget, "[Main] - links tovrel: sem aplicativo padrão",
                    {telemetry::error_field("error", claimed.error())});
  } else if (*claimed) {
    telemetry::info(kTarget, "[Main] - links tovrel abertos por este aplicativo");
  }
}

void start_program_tray_polling(std::shared_ptr<platform::AppHandle>) {
  modules::tray::spawn_tray_polling_task();
}

}  // namespace tovrel::main
