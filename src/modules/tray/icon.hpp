#pragma once
// The tray icon: created once by the setup hook with the first menu, redrawn with new figures and
// tooltip on every refresh through the shell's main thread (the backend changes an unchanged list
// of entries in place), and the reactions to the icon's events. The backend reports no clicks or
// hovers on every desktop: there, a menu being shown or chosen from is what counts as a tray
// interaction.
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "modules/tray/menu.hpp"
#include "platform/app_handle.hpp"
#include "platform/tray.hpp"

namespace tovrel::modules::tray {

namespace icon {
struct IconSlot {
  std::mutex mutex;
  std::shared_ptr<platform::TrayBackend> icon;
};
struct HandleSlot {
  std::mutex mutex;
  std::shared_ptr<platform::AppHandle> handle;
};
// Empty until create_tray; held while a new menu and tooltip are installed.
IconSlot& TRAY_ICON();
// The tray's clone of the application handle (not the disk alert's).
HandleSlot& APP_HANDLE();
}  // namespace icon

inline constexpr const char* kTrayTooltip = "Tovrel Uploader";
inline constexpr const char* kStatsEvent = "tray:stats-updated";
inline constexpr const char* kNoIconText = "Aplicação sem ícone padrão de janela";

// The fixed Portuguese tooltip: the pause state, or the running workers and speed, or the queue.
std::string tooltip_text(const TrayStats& stats, bool paused);

// Builds the first menu (zero figures, not paused) and shows the icon with the application's
// default window icon; stores both the icon and the handle. Main thread.
std::expected<void, std::string> create_tray(std::shared_ptr<platform::AppHandle> app,
                                             std::shared_ptr<platform::TrayBackend> backend);

// Any icon event stamps the interaction time; a left click released shows and focuses "main".
void handle_icon_event(platform::AppHandle& app, const platform::TrayIconEvent& event);

// Hands the backend the new menu and tooltip; does nothing before create_tray. Never on the main
// thread while another thread may hold the icon: it waits for the main thread with the icon held.
void update_menu_safe(const TrayStats& stats, bool paused);

// Redraws at once from the basic figures and records what was shown.
void force_update_tray();

// "tray:stats-updated" with the 13-key object, through the tray's handle; failures ignored.
void emit_stats(const TrayStats& stats, bool paused);

}  // namespace tovrel::modules::tray
