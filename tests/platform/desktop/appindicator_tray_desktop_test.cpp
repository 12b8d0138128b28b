// The desktop's tray icon on a virtual display: it builds, installs and replaces its GTK menu,
// reports choices and a tray host opening the exported menu (over D-Bus, as a host does), and
// keeps the tooltip as its title.
#include "platform/desktop/appindicator_tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/tray/icon.hpp"
#include "modules/tray/menu.hpp"
#include "modules/tray/polling.hpp"
#include "modules/tray/state.hpp"
#include "platform/app_handle.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform::desktop {
namespace {

namespace fs = std::filesystem;

Icon square(std::uint32_t side) {
  Icon icon{side, side, std::vector<std::uint8_t>(side * side * 4, 0)};
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    icon.rgba[i] = 0x20;
    icon.rgba[i + 2] = 0xd0;
    icon.rgba[i + 3] = 0xff;
  }
  return icon;
}

struct Shown {
  std::string label;  // "-" for a separator
  bool sensitive = false;
  bool operator==(const Shown&) const = default;
};

std::vector<Shown> items_of(GtkMenu* menu) {
  std::vector<Shown> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.push_back({"-", false});
    } else {
      out.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(widget)),
                     gtk_widget_get_sensitive(widget) == TRUE});
    }
  }
  g_list_free(children);
  return out;
}

std::vector<Shown> expected_items(const TrayMenuModel& model) {
  std::vector<Shown> out;
  for (const auto& item : model) {
    out.push_back(item.kind == TrayMenuItem::Kind::separator ? Shown{"-", false}
                                                             : Shown{item.text, item.enabled});
  }
  return out;
}

GtkWidget* item_at(GtkMenu* menu, std::size_t index) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  auto* widget = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  return widget;
}

void drain_main_loop() {
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
}

// A tray host of its own connection to the session bus: it calls the exported menu's methods the
// way a panel does before and when it opens the menu.
class TrayHost {
 public:
  TrayHost() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error != nullptr) g_error_free(error);
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (own != nullptr) {
      owner_ = g_dbus_connection_get_unique_name(own);
      g_object_unref(own);
    }
  }
  ~TrayHost() {
    if (connection_ != nullptr && subscription_ != 0) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    }
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  bool ready() const { return connection_ != nullptr && !owner_.empty(); }

  // The answer, or the bus error's text; the tray's replies come through the main loop.
  std::string call(const std::string& path, const char* method, GVariant* args) {
    struct Pending {
      bool done = false;
      std::string outcome;
    } pending;
    g_dbus_connection_call(
        connection_, owner_.c_str(), path.c_str(), "com.canonical.dbusmenu", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            gchar* text = g_variant_print(reply, FALSE);
            p->outcome = text;
            g_free(text);
            g_variant_unref(reply);
          } else {
            p->outcome = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    return pending.outcome;
  }

  // The exported tree as (id, label) pairs, root first, children in order.
  std::vector<std::pair<std::int32_t, std::string>> layout(const std::string& path) {
    std::vector<std::pair<std::int32_t, std::string>> out;
    struct Pending {
      bool done = false;
      GVariant* reply = nullptr;
    } pending;
    g_dbus_connection_call(
        connection_, owner_.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          p->done = true;
        },
        &pending);
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    GVariant* reply = pending.reply;
    if (reply == nullptr) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    const auto add = [&out](GVariant* node) {
      std::int32_t id = 0;
      GVariant* props = nullptr;
      GVariant* children = nullptr;
      g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
      const gchar* label = nullptr;
      g_variant_lookup(props, "label", "&s", &label);
      out.emplace_back(id, label != nullptr ? label : "");
      return std::pair{props, children};
    };
    auto [root_props, children] = add(root);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      auto [p, c] = add(child);
      g_variant_unref(p);
      g_variant_unref(c);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(root_props);
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // Counts the menu's LayoutUpdated signals for its root (parent 0) from now on.
  void watch_layout(const std::string& path) {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, owner_.c_str(), "com.canonical.dbusmenu", "LayoutUpdated", path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
           gpointer data) {
          std::uint32_t revision = 0;
          std::int32_t parent = -1;
          g_variant_get(args, "(ui)", &revision, &parent);
          if (parent == 0) ++*static_cast<int*>(data);
        },
        &root_layouts_, nullptr);
  }
  int root_layouts() const { return root_layouts_; }

  // AboutToShow then Event "opened" on the root, as a host opening the menu; the menu is
  // exported once the tray's own bus connection is up, which the first tries may precede.
  void open_menu(const std::string& path) {
    std::string asked;
    for (int attempt = 0; attempt < 200; ++attempt) {
      asked = call(path, "AboutToShow", g_variant_new("(i)", 0));
      if (!asked.starts_with("error")) break;
      g_usleep(10'000);
    }
    ASSERT_FALSE(asked.starts_with("error")) << asked;
    const auto opened =
        call(path, "Event", g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u));
    ASSERT_FALSE(opened.starts_with("error")) << opened;
  }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string owner_;
  guint subscription_ = 0;
  int root_layouts_ = 0;
};

class AppIndicatorTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
    auto made = make_appindicator_tray(test::fresh_dir("icons"));
    if (!made) GTEST_SKIP() << made.error() << " (DISPLAY=" << std::getenv("DISPLAY") << ")";
    tray = std::dynamic_pointer_cast<AppIndicatorTray>(*made);
    ASSERT_NE(tray, nullptr);
  }

  TrayIconSetup icon_request() {
    return {.icon = square(32),
            .menu = modules::tray::build_menu({}, false),
            .tooltip = "Tovrel Uploader",
            .menu_on_left_click = false,
            .on_menu = [this](const std::string& id) { chosen.push_back(id); },
            .on_icon = [this](const TrayIconEvent& e) { icon_events.push_back(e); }};
  }

  std::shared_ptr<AppIndicatorTray> tray;
  std::vector<std::string> chosen;
  std::vector<TrayIconEvent> icon_events;
};

TEST_F(AppIndicatorTrayTest, BuildsAndReplacesItsMenu) {
  const auto first = icon_request();
  ASSERT_TRUE(tray->create(first).has_value());
  drain_main_loop();

  std::ifstream png(tray->icon_file(), std::ios::binary);
  std::string signature(8, '\0');
  png.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");

  ASSERT_NE(tray->menu_widget(), nullptr);
  EXPECT_EQ(items_of(tray->menu_widget()), expected_items(first.menu));
  EXPECT_EQ(tray->title(), "Tovrel Uploader");

  modules::tray::TrayStats busy{.total_in_queue = 9,
                                .pending_count = 4,
                                .workers = 5,
                                .active_now = 5,
                                .throughput_mbps = 3.4,
                                .files_per_min = 12,
                                .max_workers_by_throughput = 100,
                                .throttle_factor = 1.0};
  for (int round = 0; round < 20; ++round) {
    const auto full = modules::tray::build_menu(busy, round % 2 == 0);
    ASSERT_TRUE(tray->set_menu(full).has_value());
    ASSERT_TRUE(tray->set_tooltip("Tovrel Uploader\n📤 5/5 workers ativos").has_value());
    drain_main_loop();
    EXPECT_EQ(items_of(tray->menu_widget()), expected_items(full));
  }
  EXPECT_EQ(tray->title(), "Tovrel Uploader\n📤 5/5 workers ativos");
}

// The test session has no status-notifier watcher, so the library falls back to a GTK status
// icon, which looks for the tray's icon folder in the default icon theme and, when it is not
// there, reads past the end of the theme's folder list (a fault seen under the address
// sanitizer). The folder is in the list from the creation on, and only once.
TEST_F(AppIndicatorTrayTest, TheIconFolderIsInTheDefaultIconThemeBeforeTheFallback) {
  const auto in_theme = [] {
    gchar** folders = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &folders, &count);
    std::vector<std::string> out(folders, folders + count);
    g_strfreev(folders);
    return out;
  };
  ASSERT_TRUE(tray->create(icon_request()).has_value());
  const auto folder = tray->icon_file().parent_path().string();
  EXPECT_EQ(std::ranges::count(in_theme(), folder), 1) << folder;
  drain_main_loop();
  ASSERT_TRUE(tray->create(icon_request()).has_value());
  EXPECT_EQ(std::ranges::count(in_theme(), folder), 1) << "created again";
}

// A panel holds the exported menu open by its ids: redraws that only change figures must keep
// the root and every item, and signal no new layout; a change of the entries is a new layout.
TEST_F(AppIndicatorTrayTest, FiguresChangeInPlaceAndTheExportedMenuKeepsItsIds) {
  using modules::tray::TrayStats;
  ASSERT_TRUE(tray->create(icon_request()).has_value());
  const TrayStats busy{.total_in_queue = 9,
                       .pending_count = 4,
                       .workers = 5,
                       .active_now = 5,
                       .throughput_mbps = 3.4,
                       .files_per_min = 12,
                       .max_workers_by_throughput = 100,
                       .throttle_factor = 1.0};
  ASSERT_TRUE(tray->set_menu(modules::tray::build_menu(busy, false)).has_value());
  drain_main_loop();
  TrayHost host;
  ASSERT_TRUE(host.ready());
  const std::string path = tray->menu_object_path();
  host.open_menu(path);
  drain_main_loop();
  const auto before = host.layout(path);
  ASSERT_EQ(before.size(), 1u + modules::tray::build_menu(busy, false).size());
  GtkMenu* widget = tray->menu_widget();
  host.watch_layout(path);

  struct Redraw {
    const char* what;
    TrayStats stats;
    bool paused;
  };
  TrayStats slower = busy;
  slower.throughput_mbps = 1.2;
  slower.total_in_queue = 3;
  TrayStats throttled = busy;
  throttled.throttle_factor = 0.5;
  const Redraw redraws[] = {
      {"speed and queue", slower, false},
      {"throttled workers", throttled, false},
      {"paused (labels and sensitivity)", busy, true},
      {"back to sending", busy, false},
  };
  for (const auto& r : redraws) {
    const auto model = modules::tray::build_menu(r.stats, r.paused);
    ASSERT_TRUE(tray->set_menu(model).has_value()) << r.what;
    drain_main_loop();
    EXPECT_EQ(tray->menu_widget(), widget) << r.what;
    EXPECT_EQ(items_of(tray->menu_widget()), expected_items(model)) << r.what;
    const auto now = host.layout(path);
    ASSERT_EQ(now.size(), before.size()) << r.what;
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].first, before[i].first) << r.what << ", entry " << i;
    }
    // The host reads the new figures through the same ids.
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (model[i].kind == TrayMenuItem::Kind::action) {
        EXPECT_EQ(now[i + 1].second, model[i].text) << r.what << ", entry " << i;
      }
    }
  }
  EXPECT_EQ(host.root_layouts(), 0);

  // The queue empties: the compact list is another list of entries, so another menu.
  ASSERT_TRUE(tray->set_menu(modules::tray::build_menu({}, false)).has_value());
  drain_main_loop();
  EXPECT_NE(tray->menu_widget(), widget);
  EXPECT_EQ(items_of(tray->menu_widget()), expected_items(modules::tray::build_menu({}, false)));
}

TEST_F(AppIndicatorTrayTest, ReportsAChoiceByIdAndTheMenuBeingShown) {
  ASSERT_TRUE(tray->create(icon_request()).has_value());
  GtkMenu* menu = tray->menu_widget();
  gtk_menu_item_activate(GTK_MENU_ITEM(item_at(menu, 4)));  // "pause"
  gtk_menu_item_activate(GTK_MENU_ITEM(item_at(menu, 6)));  // "quit"
  EXPECT_EQ(chosen, (std::vector<std::string>{"pause", "quit"}));

  drain_main_loop();
  EXPECT_TRUE(icon_events.empty()) << "building and replacing the menu is no interaction";

  TrayHost host;
  ASSERT_TRUE(host.ready());
  ASSERT_FALSE(tray->menu_object_path().empty());
  host.open_menu(tray->menu_object_path());
  drain_main_loop();
  ASSERT_EQ(icon_events.size(), 2u) << "AboutToShow and \"opened\"";
  EXPECT_EQ(icon_events.back().kind, TrayIconEventKind::menu_shown);
}

// The poller over the real tray: one redraw and one "tray:stats-updated" a second while files
// are sent, and none for 5 s after a host opened the menu.
TEST_F(AppIndicatorTrayTest, StatsEverySecondWhileSendingAndQuietAfterAHostOpensTheMenu) {
  using modules::tray::TickDecision;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  app->set_default_window_icon(square(16));
  modules::tray::LAST_TRAY_INTERACTION.store(0);
  modules::tray::LAST_QUEUE_COUNT.store(-1);
  ASSERT_TRUE(modules::tray::create_tray(app, tray).has_value());
  drain_main_loop();
  const std::int64_t start = modules::tray::unix_seconds_now();
  std::atomic<std::int64_t> now{start};
  modules::tray::TrayPoller poller(
      {.unix_now = [&] { return now.load(); },
       .collect =
           [](const modules::tray::CollectSettings&) {
             return modules::tray::TrayStats{
                 .total_in_queue = 6, .pending_count = 3, .workers = 3, .active_now = 3};
           }});
  const auto stats_events = [&] { return app->events_named(modules::tray::kStatsEvent).size(); };

  for (int second = 1; second <= 4; ++second) {
    now.store(start + second);
    EXPECT_EQ(poller.tick(), TickDecision::redraw) << "second " << second;
    drain_main_loop();
  }
  EXPECT_EQ(stats_events(), 4u);

  TrayHost host;
  ASSERT_TRUE(host.ready());
  host.open_menu(tray->menu_object_path());
  drain_main_loop();
  // Measured from the host's opening, as the handler stamped it: for 5 s nothing is sent, then
  // the next second's tick sends again.
  const std::int64_t opened = modules::tray::LAST_TRAY_INTERACTION.load();
  ASSERT_GE(opened, start);
  for (int second = 0; second <= 4; ++second) {
    now.store(opened + second);
    EXPECT_EQ(poller.tick(), TickDecision::held) << "second " << second;
  }
  EXPECT_EQ(stats_events(), 4u);
  now.store(opened + 5);
  EXPECT_EQ(poller.tick(), TickDecision::redraw);
  EXPECT_EQ(stats_events(), 5u);
  modules::tray::LAST_TRAY_INTERACTION.store(0);
  std::scoped_lock slots(modules::tray::icon::TRAY_ICON().mutex,
                         modules::tray::icon::APP_HANDLE().mutex);
  modules::tray::icon::TRAY_ICON().icon.reset();
  modules::tray::icon::APP_HANDLE().handle.reset();
}

TEST_F(AppIndicatorTrayTest, RefusesAnIconWithoutPixelsAndCallsBeforeCreation) {
  EXPECT_FALSE(tray->set_menu({}).has_value());
  EXPECT_FALSE(tray->set_tooltip("x").has_value());
  auto broken = icon_request();
  broken.icon = Icon{4, 4, std::vector<std::uint8_t>(10, 0)};
  const auto made = tray->create(std::move(broken));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Ícone da bandeja inválido");
}

}  // namespace
}  // namespace tovrel::platform::desktop
