#pragma once
// The tray icon on a Linux desktop: a status-notifier item (AppIndicator) with a GTK menu, changed
// in place while its entries stay the same (a new menu would close one the user holds open). The
// item has an icon, a menu and a title (shown as the tooltip where the desktop shows one); it
// reports no clicks or hovers, so a tray host opening the exported menu is reported as the icon's
// only event.
// Every call on the GTK main thread.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/tray.hpp"

namespace tovrel::platform::desktop {

class AppIndicatorTray : public TrayBackend {
 public:
  // The icon image is written as a PNG into `icon_dir` (created when missing), where the
  // desktop's tray host reads it.
  explicit AppIndicatorTray(std::filesystem::path icon_dir,
                            std::string id = "com.tovrel.desktop-uploader");
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  std::expected<void, std::string> create(TrayIconSetup setup) override;
  std::expected<void, std::string> set_menu(const TrayMenuModel& menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& text) override;

  // What the item carries now (tests).
  GtkMenu* menu_widget() const;
  std::string title() const;
  std::filesystem::path icon_file() const;
  // Where a tray host finds the exported menu on the session bus; empty before creation.
  std::string menu_object_path() const;

  struct Handlers;

 private:
  std::filesystem::path icon_dir_;
  std::string id_;
  std::unique_ptr<Handlers> handlers_;
  AppIndicator* indicator_ = nullptr;
  // The installed menu's entries (kind and id) and their widgets, in order: a model with the
  // same entries is applied to these widgets, so the exported menu and an open menu stay.
  std::vector<std::pair<TrayMenuItem::Kind, std::string>> entries_;
  std::vector<GtkWidget*> widgets_;
};

// Where the tray's icon PNG is written inside `icon_dir`.
std::filesystem::path tray_icon_file(const std::filesystem::path& icon_dir);

// The desktop's tray when GTK can open a display; else why not.
std::expected<std::shared_ptr<TrayBackend>, std::string> make_appindicator_tray(
    std::filesystem::path icon_dir);

}  // namespace tovrel::platform::desktop
