// The tray icon against a recording backend and a recording shell: creation, the reactions to
// the icon and the menu, and the redraws through the main thread.
#include "modules/tray/icon.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/tray/state.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/platform/recording_tray_backend.hpp"
#include "support/system_metrics_guard.hpp"

namespace tovrel::modules::tray {
namespace {

using platform::TrayButtonState;
using platform::TrayIconEvent;
using platform::TrayIconEventKind;
using platform::TrayMouseButton;

// One pixel with four different bytes, so a lost or swapped byte would show when icons are
// compared.
platform::Icon tiny_icon() { return {1, 1, {1, 2, 3, 4}}; }

// Entries without an id come out as "-", so that their places in the menu are checked along with
// the choices.
std::vector<std::string> ids(const platform::TrayMenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.id.empty() ? "-" : item.id);
  return out;
}

TEST(TrayTooltip, FirstCaseThatApplies) {
  struct Case {
    bool paused;
    std::int64_t total;
    std::uint64_t active;
    std::size_t workers;
    double mbps;
    const char* text;
  };
  // Paused wins even with 3 uploads active. Otherwise active uploads give the worker and speed
  // lines, also with an empty queue, and 3.44 is shown as 3.4. Only without active uploads does
  // the waiting count appear, and a negative total reads as an empty queue.
  const Case cases[] = {
      {true, 0, 0, 2, 0.0, "Tovrel Uploader - ⏸️ PAUSADO\n0 na fila"},
      {true, 12, 3, 5, 3.44, "Tovrel Uploader - ⏸️ PAUSADO\n12 na fila"},
      {false, 12, 2, 5, 3.44, "Tovrel Uploader\n📤 2/5 workers ativos\n🚀 3.4 MB/s"},
      {false, 0, 1, 2, 0.0, "Tovrel Uploader\n📤 1/2 workers ativos\n🚀 0.0 MB/s"},
      {false, 0, 0, 2, 0.0, "Tovrel Uploader"},
      {false, -3, 0, 2, 0.0, "Tovrel Uploader"},
      {false, 7, 0, 2, 0.0, "Tovrel Uploader\n7 aguardando na fila"},
  };
  for (const auto& c : cases) {
    TrayStats s{.total_in_queue = c.total,
                .workers = c.workers,
                .active_now = c.active,
                .throughput_mbps = c.mbps};
    EXPECT_EQ(tooltip_text(s, c.paused), c.text);
  }
}

// Each test starts with a tray already created. create_tray stores the backend and the app handle
// in process-wide slots, from which the redraws and the statistics later take them.
class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    UPLOADS_PAUSED.store(false);
    app->set_default_window_icon(tiny_icon());
    ASSERT_TRUE(create_tray(app, backend).has_value());
    // Forgets what the creation itself recorded, so tests see only the calls and events they
    // cause.
    app->clear();
  }
  void TearDown() override {
    // Redraws run in spawned tasks that read the pause flag. They must finish before the flag is
    // reset, or a late one could reach into the next test.
    ASSERT_TRUE(test::spawned_tasks_done());
    UPLOADS_PAUSED.store(false);
    LAST_TRAY_INTERACTION.store(0);
  }

  test::SystemMetricsGuard metrics;  // redraws sample the machine's load
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<platform::RecordingTrayBackend> backend =
      std::make_shared<platform::RecordingTrayBackend>();
};

TEST_F(TrayIcon, CreationShowsTheCompactMenuWithTheWindowIcon) {
  EXPECT_TRUE(backend->created());
  EXPECT_EQ(backend->icon(), tiny_icon());
  // The left button is kept for showing the window, so it must not open the menu as well.
  EXPECT_FALSE(backend->menu_on_left_click());
  EXPECT_EQ(ids(backend->menu()),
            (std::vector<std::string>{"show", "hide", "-", "queue", "pause", "-", "quit"}));
  EXPECT_EQ(backend->tooltip(), "Tovrel Uploader");
  // The slot is shared between threads and is read under its own mutex.
  std::lock_guard lock(icon::TRAY_ICON().mutex);
  EXPECT_EQ(icon::TRAY_ICON().icon, backend);
}

TEST_F(TrayIcon, AFailedCreationStoresNothing) {
  struct Case {
    const char* name;
    bool has_icon;
    std::optional<std::string> backend_error;
    std::string error;
  };
  const Case cases[] = {
      {"no window icon", false, std::nullopt, kNoIconText},
      {"backend refuses", true, "sem bandeja", "sem bandeja"},
  };
  // The failing attempts use their own app and backend, so the checks can tell whether the tray
  // from SetUp is still in both slots. A creation that fails must not replace just one of them.
  for (const auto& c : cases) {
    auto other_app = std::make_shared<platform::RecordingAppHandle>();
    if (c.has_icon) other_app->set_default_window_icon(tiny_icon());
    auto other = std::make_shared<platform::RecordingTrayBackend>();
    other->fail_create(c.backend_error);
    const auto made = create_tray(other_app, other);
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
    {
      // The inner block gives this lock back before the next mutex is taken, so the two are not
      // held together.
      std::lock_guard lock(icon::TRAY_ICON().mutex);
      EXPECT_EQ(icon::TRAY_ICON().icon, backend) << c.name;
    }
    std::lock_guard lock(icon::APP_HANDLE().mutex);
    EXPECT_EQ(icon::APP_HANDLE().handle, app) << c.name;
  }
}

TEST_F(TrayIcon, EveryIconEventStampsOnlyALeftReleaseShowsTheWindow) {
  struct Case {
    TrayIconEvent event;
    std::vector<std::string> calls;
  };
  // A press, the right button and a double click show nothing; the window comes up only when the
  // left button is let go.
  const Case cases[] = {
      {{TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::up},
       {"show main", "focus main"}},
      {{TrayIconEventKind::click, TrayMouseButton::left, TrayButtonState::down}, {}},
      {{TrayIconEventKind::click, TrayMouseButton::right, TrayButtonState::up}, {}},
      {{TrayIconEventKind::double_click, TrayMouseButton::left, TrayButtonState::up}, {}},
      {{TrayIconEventKind::move}, {}},
      {{TrayIconEventKind::enter}, {}},
      {{TrayIconEventKind::menu_shown}, {}},
  };
  for (const auto& c : cases) {
    app->clear();
    LAST_TRAY_INTERACTION.store(0);
    // Read before the event: the stamp counts whole seconds and may equal this value, hence the
    // greater-or-equal check.
    const auto before = unix_seconds_now();
    ASSERT_TRUE(backend->icon_event(c.event));
    EXPECT_GE(LAST_TRAY_INTERACTION.load(), before);
    EXPECT_EQ(app->calls(), c.calls);
  }
  // A left click without a window "main" does nothing more.
  app->set_window("main", std::nullopt);
  app->clear();
  ASSERT_TRUE(backend->icon_event({}));
  EXPECT_TRUE(app->calls().empty());
}

TEST_F(TrayIcon, MenuChoices) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::size_t navigate_events;
    std::string logged;
  };
  // Ids are matched by exact case, so "Queue" is unknown although "queue" works. An unknown id
  // still stamps the interaction, but otherwise it is only logged.
  const Case cases[] = {
      {"show", {"show main", "focus main"}, 0, "[Tray] - mostrando janela..."},
      {"hide", {"hide main"}, 0, "[Tray] - escondendo janela..."},
      {"queue", {"show main", "focus main"}, 1, "[Tray] - navegando para fila..."},
      {"Queue", {}, 0, "[Tray] - menu item desconhecido: Queue"},
      {"info_speed", {}, 0, "[Tray] - menu item desconhecido: info_speed"},
  };
  for (const auto& c : cases) {
    app->clear();
    LAST_TRAY_INTERACTION.store(0);
    // A new capture for each case, so the count of one record does not include earlier choices.
    test::LogCapture logs;
    ASSERT_TRUE(backend->choose(c.id));
    EXPECT_GT(LAST_TRAY_INTERACTION.load(), 0) << c.id;
    EXPECT_EQ(app->calls(), c.calls) << c.id;
    const auto events = app->events_named(kNavigateToQueueEvent);
    ASSERT_EQ(events.size(), c.navigate_events) << c.id;
    if (!events.empty()) {
      // The navigation event carries no data; its name alone is the message.
      EXPECT_TRUE(events[0].payload.is_null());
    }
    EXPECT_EQ(logs->matching(c.logged).size(), 1u) << c.id;
  }
}

TEST_F(TrayIcon, QueueWithoutTheWindowOnlyLogs) {
  app->set_window("main", std::nullopt);
  test::LogCapture logs;
  ASSERT_TRUE(backend->choose("queue"));
  // The choice is logged before the window matters; without one there is neither a call to show it
  // nor a navigation event.
  EXPECT_TRUE(app->calls().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(logs->matching("[Tray] - navegando para fila...").size(), 1u);
}

TEST_F(TrayIcon, PauseTogglesAndRedrawsSoonAfter) {
  // Counted before the choice, because the redraw comes later from another task. Waiting for one
  // more menu than this keeps the old menu from being taken for the new one.
  const auto menus = backend->menus().size();
  ASSERT_TRUE(backend->choose("pause"));
  EXPECT_TRUE(UPLOADS_PAUSED.load());
  ASSERT_TRUE(backend->wait_for_menus(menus + 1, std::chrono::seconds(5)));
  // Drawn from the basic figures: 2 workers, the full layout because paused.
  EXPECT_EQ(backend->menu().size(), 13u);
  EXPECT_EQ(backend->menu()[6].text, "⚙️ Workers: PAUSADO (2 disponíveis)");
  // The tooltip follows the menu on the same main-thread call.
  EXPECT_TRUE(test::eventually(
      [&] { return backend->tooltip() == "Tovrel Uploader - ⏸️ PAUSADO\n0 na fila"; }));
  // This choice starts another redraw that the test does not wait for; TearDown does.
  ASSERT_TRUE(backend->choose("pause"));
  EXPECT_FALSE(UPLOADS_PAUSED.load());
}

TEST_F(TrayIcon, QuitEndsWithStatusZero) {
  ASSERT_TRUE(backend->choose("quit"));
  // The recording handle notes the status instead of ending the process.
  EXPECT_EQ(app->exit_statuses(), std::vector<int>{0});
}

TEST_F(TrayIcon, RedrawsGoThroughTheMainThread) {
  const auto before = app->run_on_main_calls();
  update_menu_safe({.total_in_queue = 4, .pending_count = 4, .workers = 2}, false);
  // One redraw posts a single call, which sets both the menu and the tooltip. A waiting queue is
  // enough for the full layout of 13 entries, even when not paused.
  EXPECT_EQ(app->run_on_main_calls(), before + 1);
  EXPECT_EQ(backend->menu().size(), 13u);
  EXPECT_EQ(backend->tooltip(), "Tovrel Uploader\n4 aguardando na fila");

  // A menu the backend refuses leaves the old one; the tooltip still changes.
  backend->fail_set_menu("recusado");
  update_menu_safe({}, true);
  EXPECT_EQ(backend->menu().size(), 13u);
  EXPECT_EQ(backend->tooltip(), "Tovrel Uploader - ⏸️ PAUSADO\n0 na fila");
}

TEST_F(TrayIcon, ForcedRefreshRecordsWhatItShowed) {
  // No real count is -1, so the 0 found afterwards must have been written by the refresh.
  LAST_QUEUE_COUNT.store(-1);
  UPLOADS_PAUSED.store(true);
  force_update_tray();
  EXPECT_EQ(LAST_QUEUE_COUNT.load(), 0);  // no database: nothing counted
  EXPECT_TRUE(LAST_PAUSED_STATE.load());
  EXPECT_EQ(backend->menu().size(), 13u);
  UPLOADS_PAUSED.store(false);
  force_update_tray();
  EXPECT_FALSE(LAST_PAUSED_STATE.load());
  // Neither paused nor with anything queued, the menu falls back to the compact layout of 7
  // entries.
  EXPECT_EQ(backend->menu().size(), 7u);
}

TEST_F(TrayIcon, StatisticsGoOutThroughTheTraysHandle) {
  emit_stats({.total_in_queue = 1, .workers = 2, .throttle_factor = 1.0}, true);
  const auto events = app->events_named(kStatsEvent);
  ASSERT_EQ(events.size(), 1u);
  // is_paused is one of the 13 fields, although it comes from the second argument and not from the
  // statistics.
  EXPECT_EQ(events[0].payload.size(), 13u);
  EXPECT_EQ(events[0].payload["is_paused"], true);
  // Pins the order in which the fields are written, at least for the first one.
  EXPECT_EQ(events[0].payload.begin().key(), "active_now");
  app->set_emit_failure("fechado");
  emit_stats({}, false);  // ignored
}

}  // namespace
}  // namespace tovrel::modules::tray
