/*
 * Puts a status-notifier item on the desktop and turns item activations and menu openings into
 * calls to the program's handlers. create writes the icon file, makes the indicator or updates the
 * one it has, then passes on to set_menu and set_tooltip, which both refuse to work until an
 * indicator exists. set_menu either edits the installed widgets in place or builds a new GTK menu,
 * which the library exports over D-Bus. The signal callbacks reach the program through one
 * Handlers object whose address stays the same for the tray's whole life.
 */
#include "platform/desktop/appindicator_tray.hpp"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <system_error>
#include <utility>

#include "platform/desktop/desktop_notifier.hpp"

namespace tovrel::platform::desktop {

// Signals carry a raw pointer to this object as their data, so it must outlive the indicator and
// must not be reallocated. create assigns new functions into it instead of replacing it, and menus
// connected earlier then call the new ones.
struct AppIndicatorTray::Handlers {
  TrayMenuHandler on_menu;
  TrayIconHandler on_icon;
};

namespace {

// The icon's name as a theme lookup wants it, without extension; tray_icon_file adds ".png" to the
// same constant, so the file written and the name looked up cannot drift apart.
constexpr const char* kIconName = "tovrel-uploader-tray";
constexpr const char* kItemIdKey = "tovrel-item-id";

// Gets the entry's id from the widget itself, where build_gtk_menu stored it, so a click needs
// neither the model nor its position in the menu.
void on_item_activated(GtkMenuItem* item, gpointer data) {
  const auto* handlers = static_cast<const AppIndicatorTray::Handlers*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (handlers->on_menu && id != nullptr) handlers->on_menu(id);
}

// Both host signals end here and nothing merges them: a host that sends "about to show" and then
// "opened" for one opening causes two menu_shown events.
void report_menu_shown(gpointer data) {
  const auto* handlers = static_cast<const AppIndicatorTray::Handlers*>(data);
  if (handlers->on_icon) handlers->on_icon({.kind = TrayIconEventKind::menu_shown});
}

// A tray host asks the exported menu before it opens it, then says it opened; the GTK menu
// itself is never shown on screen here.
gboolean on_host_about_to_show(DbusmenuMenuitem*, gpointer data) {
  report_menu_shown(data);
  return FALSE;
}

gboolean on_host_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data) {
  report_menu_shown(data);
  // FALSE leaves the event unhandled, so the library's own processing of it goes on.
  return FALSE;
}

// Appends exactly one widget per entry, in model order. set_menu relies on this when it pairs
// widgets_[i] with menu[i], so an entry that is skipped or given two widgets here would shift
// later updates onto the wrong item.
GtkWidget* build_gtk_menu(const TrayMenuModel& model, AppIndicatorTray::Handlers* handlers) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : model) {
    GtkWidget* item = nullptr;
    if (entry.kind == TrayMenuItem::Kind::separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      // The widget owns this copy of the id and g_free releases it with the widget; the model may
      // be gone by the time the item is clicked.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), handlers);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // GTK widgets start hidden and the exported menu follows their visible flag, so without this the
  // host would have no entries to draw.
  gtk_widget_show_all(menu);
  return menu;
}

std::expected<void, std::string> write_png(const Icon& icon, const std::filesystem::path& file) {
  // The pixbuf is given a bare pointer and trusts the dimensions, so the length is checked first:
  // a 32 x 32 icon must hold 32 * 32 * 4 = 4096 bytes, or reading it would run past the buffer.
  // The cast makes the product a size_t multiplication.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return std::unexpected(std::string("Ícone da bandeja inválido"));
  }
  // Borrows the icon's bytes without copying them (no destroy function is given), which is fine
  // because the pixbuf is released before this function returns. The last size is the row stride:
  // 4 bytes a pixel, 128 for a width of 32.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "erro desconhecido";
    if (error != nullptr) g_error_free(error);
    return std::unexpected("Erro ao gravar ícone da bandeja: " + why);
  }
  return {};
}

// Where no status-notifier watcher runs, the library falls back to a GTK status icon and looks
// for its icon folder in the default icon theme's folders; when the folder is not there yet, it
// reads past the end of that list (in memory that happens to be zeroed, such as the address
// sanitizer's, until it faults). The folder is put into the list first, as the library would.
void add_to_default_icon_theme(const char* folder) {
  if (folder == nullptr) return;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** folders = nullptr;
  gint count = 0;
  // Hands back a copy of the list, which has to be freed with g_strfreev.
  gtk_icon_theme_get_search_path(theme, &folders, &count);
  bool present = false;
  // Stops at the first match, so calling create again does not append the folder a second time.
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(folders[i], folder) == 0;
  g_strfreev(folders);
  if (!present) gtk_icon_theme_append_search_path(theme, folder);
}

}  // namespace

AppIndicatorTray::AppIndicatorTray(std::filesystem::path icon_dir, std::string id)
    : icon_dir_(std::move(icon_dir)), id_(std::move(id)), handlers_(std::make_unique<Handlers>()) {}

AppIndicatorTray::~AppIndicatorTray() {
  // Runs before the members are destroyed, so the tray's reference to the indicator goes while
  // handlers_ is still alive.
  if (indicator_ != nullptr) g_object_unref(indicator_);
}

// May be called again to change the icon, handlers, menu and title of the same indicator. The
// steps that can fail on disk come first, so a failed write leaves the current handlers and
// indicator as they were.
std::expected<void, std::string> AppIndicatorTray::create(TrayIconSetup setup) {
  std::error_code ec;
  std::filesystem::create_directories(icon_dir_, ec);
  if (ec) return std::unexpected("Erro ao criar pasta do ícone: " + ec.message());
  // The file has to be there before the indicator names it, and before notifications are pointed
  // at it on the next line.
  if (auto written = write_png(setup.icon, icon_file()); !written) return written;
  set_notification_icon(icon_file());

  handlers_->on_menu = std::move(setup.on_menu);
  handlers_->on_icon = std::move(setup.on_icon);
  if (indicator_ == nullptr) {
    indicator_ = app_indicator_new_with_path(
        id_.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    if (indicator_ == nullptr) return std::unexpected(std::string("Erro ao criar tray icon"));
  } else {
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, kIconName, "Tovrel Uploader");
  }
  // Before the main loop runs the library's fallback.
  add_to_default_icon_theme(app_indicator_get_icon_theme_path(indicator_));
  // A new indicator starts passive, which hosts hide; it becomes visible through this status.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // A status-notifier item always opens its menu on a click; there is no other choice to make.
  (void)setup.menu_on_left_click;
  if (auto shown = set_menu(setup.menu); !shown) return shown;
  return set_tooltip(setup.tooltip);
}

// Compares the kind and id of each entry, in order, with those installed. A new label or enabled
// state keeps the pairs equal and is applied in place; an added, removed or reordered entry makes
// them differ and the whole menu is rebuilt.
std::expected<void, std::string> AppIndicatorTray::set_menu(const TrayMenuModel& menu) {
  if (indicator_ == nullptr) return std::unexpected(std::string("Tray icon não criado"));
  std::vector<std::pair<TrayMenuItem::Kind, std::string>> entries;
  entries.reserve(menu.size());
  for (const auto& entry : menu) entries.emplace_back(entry.kind, entry.id);
  if (entries == entries_ && widgets_.size() == menu.size() && menu_widget() != nullptr) {
    // Only what changed is set: the exported items keep their ids and the host its open menu.
    for (std::size_t i = 0; i < menu.size(); ++i) {
      if (menu[i].kind == TrayMenuItem::Kind::separator) continue;
      auto* item = GTK_MENU_ITEM(widgets_[i]);
      // Compared by content, so an unchanged label is not set again and causes no update to the
      // host.
      if (menu[i].text != gtk_menu_item_get_label(item)) {
        gtk_menu_item_set_label(item, menu[i].text.c_str());
      }
      const gboolean sensitive = menu[i].enabled ? TRUE : FALSE;
      if (gtk_widget_get_sensitive(widgets_[i]) != sensitive) {
        gtk_widget_set_sensitive(widgets_[i], sensitive);
      }
    }
    return {};
  }
  GtkWidget* built = build_gtk_menu(menu, handlers_.get());
  // The indicator now holds the new menu and lets go of the old one, so the pointers still in
  // widgets_ may dangle from here until they are cleared below; they must not be used in between.
  app_indicator_set_menu(indicator_, GTK_MENU(built));
  entries_ = std::move(entries);
  widgets_.clear();
  // The list belongs to the caller but the widgets in it do not: g_list_free drops the list alone,
  // and widgets_ keeps borrowed pointers that live as long as the installed menu.
  GList* children = gtk_container_get_children(GTK_CONTAINER(built));
  for (GList* l = children; l != nullptr; l = l->next) widgets_.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  // Each new menu gets a new exported root; its signals go with it.
  DbusmenuServer* server = nullptr;
  // g_object_get adds a reference to each object it returns, hence the unref of both root and
  // server below. With no server the menu is still installed and the call succeeds, but its
  // openings are not reported.
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return {};
  DbusmenuMenuitem* root = nullptr;
  g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
  if (root != nullptr) {
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(on_host_about_to_show), handlers_.get());
    // The detail after "::" narrows the general event signal to openings, so other menu events do
    // not reach the callback.
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(on_host_opened), handlers_.get());
    g_object_unref(root);
  }
  g_object_unref(server);
  return {};
}

std::expected<void, std::string> AppIndicatorTray::set_tooltip(const std::string& text) {
  if (indicator_ == nullptr) return std::unexpected(std::string("Tray icon não criado"));
  app_indicator_set_title(indicator_, text.c_str());
  return {};
}

// The pointer is borrowed from the indicator: callers must not unref it, and the next rebuild in
// set_menu may end its life.
GtkMenu* AppIndicatorTray::menu_widget() const {
  return indicator_ != nullptr ? app_indicator_get_menu(indicator_) : nullptr;
}

std::string AppIndicatorTray::title() const {
  const char* title = indicator_ != nullptr ? app_indicator_get_title(indicator_) : nullptr;
  // A title that was never set comes back null, which a std::string cannot be built from.
  return title != nullptr ? title : "";
}

std::string AppIndicatorTray::menu_object_path() const {
  if (indicator_ == nullptr) return {};
  DbusmenuServer* server = nullptr;
  g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
  if (server == nullptr) return {};
  gchar* path = nullptr;
  // String properties are returned as copies, so the path stays valid after the server is released
  // and is freed once copied into the result.
  g_object_get(server, DBUSMENU_SERVER_PROP_DBUS_OBJECT, &path, nullptr);
  g_object_unref(server);
  std::string out = path != nullptr ? path : "";
  g_free(path);
  return out;
}

std::filesystem::path AppIndicatorTray::icon_file() const { return tray_icon_file(icon_dir_); }

std::filesystem::path tray_icon_file(const std::filesystem::path& icon_dir) {
  return icon_dir / (std::string(kIconName) + ".png");
}

std::expected<std::shared_ptr<TrayBackend>, std::string> make_appindicator_tray(
    std::filesystem::path icon_dir) {
  // Must succeed before a widget or icon theme is touched. Unlike gtk_init, the check returns
  // FALSE without a display instead of ending the program, so the caller gets an error it can
  // handle.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return std::unexpected(std::string("GTK não pôde abrir um display"));
  }
  return std::make_shared<AppIndicatorTray>(std::move(icon_dir));
}

}  // namespace tovrel::platform::desktop
