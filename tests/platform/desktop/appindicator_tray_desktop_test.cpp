// The desktop's tray icon on a virtual display: it builds, installs and replaces its GTK menu,
// reports choices and the menu being shown, and keeps the tooltip as its title.
#include "platform/desktop/appindicator_tray.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/tray/menu.hpp"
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

class AppIndicatorTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
    auto made = make_appindicator_tray(test::fresh_dir("icons"));
    if (!made) GTEST_SKIP() << made.error() << " (DISPLAY=" << std::getenv("DISPLAY") << ")";
    tray = std::dynamic_pointer_cast<AppIndicatorTray>(*made);
    ASSERT_NE(tray, nullptr);
  }

  TrayIconSpec spec() {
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
  const auto first = spec();
  ASSERT_TRUE(tray->create(first).has_value());
  drain_main_loop();

  std::ifstream png(tray->icon_file(), std::ios::binary);
  std::string signature(8, '\0');
  png.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");

  ASSERT_NE(tray->menu_widget(), nullptr);
  EXPECT_EQ(items_of(tray->menu_widget()), expected_items(first.menu));
  EXPECT_EQ(tray->title(), "Tovrel Uploader");

  modules::tray::TrayStats busy{.total_in_queue = 9, .pending_count = 4, .workers = 5,
                                .active_now = 5, .throughput_mbps = 3.4, .files_per_min = 12,
                                .max_workers_by_throughput = 100, .throttle_factor = 1.0};
  for (int round = 0; round < 20; ++round) {
    const auto full = modules::tray::build_menu(busy, round % 2 == 0);
    ASSERT_TRUE(tray->set_menu(full).has_value());
    ASSERT_TRUE(tray->set_tooltip("Tovrel Uploader\n📤 5/5 workers ativos").has_value());
    drain_main_loop();
    EXPECT_EQ(items_of(tray->menu_widget()), expected_items(full));
  }
  EXPECT_EQ(tray->title(), "Tovrel Uploader\n📤 5/5 workers ativos");
}

TEST_F(AppIndicatorTrayTest, ReportsAChoiceByIdAndTheMenuBeingShown) {
  ASSERT_TRUE(tray->create(spec()).has_value());
  GtkMenu* menu = tray->menu_widget();
  gtk_menu_item_activate(GTK_MENU_ITEM(item_at(menu, 4)));  // "pause"
  gtk_menu_item_activate(GTK_MENU_ITEM(item_at(menu, 6)));  // "quit"
  EXPECT_EQ(chosen, (std::vector<std::string>{"pause", "quit"}));

  gtk_widget_show(GTK_WIDGET(menu));
  drain_main_loop();
  ASSERT_FALSE(icon_events.empty());
  EXPECT_EQ(icon_events.back().kind, TrayIconEventKind::menu_shown);
  gtk_widget_hide(GTK_WIDGET(menu));
}

TEST_F(AppIndicatorTrayTest, RefusesAnIconWithoutPixelsAndCallsBeforeCreation) {
  EXPECT_FALSE(tray->set_menu({}).has_value());
  EXPECT_FALSE(tray->set_tooltip("x").has_value());
  auto broken = spec();
  broken.icon = Icon{4, 4, std::vector<std::uint8_t>(10, 0)};
  const auto made = tray->create(std::move(broken));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Ícone da bandeja inválido");
}

}  // namespace
}  // namespace tovrel::platform::desktop
