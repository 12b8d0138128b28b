// The tray polling over a real user database, a recording tray and shell: the start after the
// first pool, the pause switch loaded once, and which ticks redraw and emit.
#include "modules/tray/polling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actors/registry.hpp"
#include "database/repositories/preferences.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "modules/i18n/i18n.hpp"
#include "modules/system/metrics.hpp"
#include "modules/tray/icon.hpp"
#include "modules/tray/metrics.hpp"
#include "modules/tray/state.hpp"
#include "platform/host_stats.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/modules/system_slots.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/platform/recording_tray_backend.hpp"

namespace tovrel::modules::tray {
namespace {

using namespace std::chrono_literals;

class TrayPolling : public test::QueueTest {
 protected:
  void SetUp() override {
    test::QueueTest::SetUp();
    UPLOADS_PAUSED.store(false);
    LAST_TRAY_INTERACTION.store(0);
    LAST_QUEUE_COUNT.store(-1);
    LAST_PAUSED_STATE.store(false);
    app->set_default_window_icon(platform::Icon{1, 1, {0, 0, 0, 255}});
    ASSERT_TRUE(create_tray(app, backend).has_value());
  }
  void TearDown() override {
    ASSERT_TRUE(test::spawned_tasks_done());
    UPLOADS_PAUSED.store(false);
    LAST_TRAY_INTERACTION.store(0);
    std::unique_lock lock(i18n::APP_LOCALE().mutex);
    i18n::APP_LOCALE().code = "pt";
    lock.unlock();
    test::QueueTest::TearDown();
  }

  // A poller whose figures are the database counts with a pool the test scripts, and whose
  // clock the test sets.
  PollingSettings settings() {
    return {.interval = 20ms,
            .database_wait = 5ms,
            .unix_now = [this] { return now.load(); },
            .collect =
                [this](CollectSettings c) {
                  c.pool_wait = 1ms;
                  c.ask_pool = actors::pool_metrics_through(no_actors);
                  ++collected;
                  auto s = collect_metrics_async(c);
                  s.active_now = active.load();
                  return s;
                }};
  }

  std::size_t stats_events() { return app->events_named(kStatsEvent).size(); }

  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<platform::RecordingTrayBackend> backend =
      std::make_shared<platform::RecordingTrayBackend>();
  actors::RegistryCell no_actors;
  std::atomic<std::int64_t> now{1'000'000};
  std::atomic<std::uint64_t> active{0};
  std::atomic<int> collected{0};
};

// The stored pause is the bootstrap's to load, before the pool is published: the tray draws the
// switch as it finds it (here as the bootstrap left it, paused) and does not read it again.
TEST_F(TrayPolling, StartDrawsThePauseSwitchAsItIsOnce) {
  ASSERT_TRUE(database::repositories::set_preference("uploads_paused", "false"));
  UPLOADS_PAUSED.store(true);
  seed({.id = "a", .status = "pending"});
  seed({.id = "b", .status = "uploading"});
  TrayPoller poller(settings());
  const auto menus = backend->menus().size();
  ASSERT_TRUE(poller.start({}));
  EXPECT_TRUE(UPLOADS_PAUSED.load());
  EXPECT_EQ(backend->menus().size(), menus + 1);
  EXPECT_EQ(backend->tooltip(), "Tovrel Uploader - ⏸️ PAUSADO\n2 na fila");
  EXPECT_EQ(LAST_QUEUE_COUNT.load(), 2);
  EXPECT_TRUE(LAST_PAUSED_STATE.load());
  EXPECT_EQ(stats_events(), 0u);  // the forced draw sends nothing
}

TEST_F(TrayPolling, StartWaitsForAPoolOnly) {
  const auto file = db->file();
  db.reset();
  std::atomic<bool> started{false};
  std::jthread thread([&] { started = TrayPoller(settings()).start({}); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(started.load());
  // A published pool is enough; the ready flag stays down.
  auto pool = database::Pool::open(file);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  database::set_global_pool(*pool);
  EXPECT_TRUE(test::eventually([&] { return started.load(); }));
  EXPECT_FALSE(database::DATABASE_READY.load());
  thread.join();
  (void)database::take_global_pool();
  auto reopened = test::UserDb::open("again");
  ASSERT_TRUE(reopened.has_value());
  db.emplace(std::move(*reopened));
}

TEST_F(TrayPolling, AStoppedWaitNeverStarts) {
  db.reset();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(TrayPoller(settings()).start(stop.get_token()));
  auto reopened = test::UserDb::open("again");
  ASSERT_TRUE(reopened.has_value());
  db.emplace(std::move(*reopened));
}

TEST_F(TrayPolling, TicksRedrawOnChangeOrActivityAndNeverDuringTheHold) {
  seed({.id = "a", .status = "pending"});
  seed({.id = "b", .status = "pending"});
  seed({.id = "c", .status = "pending"});
  TrayPoller poller(settings());
  ASSERT_TRUE(poller.start({}));
  const auto tick = [&](TickDecision expected, const char* step) {
    const auto events = stats_events();
    EXPECT_EQ(poller.tick(), expected) << step;
    EXPECT_EQ(stats_events(), events + (expected == TickDecision::redraw ? 1 : 0)) << step;
  };
  tick(TickDecision::nothing_to_show, "idle after the start");
  tick(TickDecision::nothing_to_show, "still idle");

  active = 2;
  tick(TickDecision::redraw, "uploads running");
  tick(TickDecision::redraw, "still running");
  EXPECT_EQ(app->events_named(kStatsEvent).back().payload["active_now"], 2);

  LAST_TRAY_INTERACTION.store(now.load());
  tick(TickDecision::held, "the user clicked");
  now += 4;
  tick(TickDecision::held, "4 s later");
  now += 1;
  tick(TickDecision::redraw, "5 s later");

  active = 0;
  exec("UPDATE uploads SET status = 'done'");
  tick(TickDecision::redraw, "queue emptied");
  const auto last = app->events_named(kStatsEvent).back().payload;
  EXPECT_EQ(last["total_in_queue"], 0);
  EXPECT_EQ(last["workers"], 2);  // the pool did not answer: basic figures
  EXPECT_EQ(last["max_workers_by_throughput"], 100);
  EXPECT_EQ(last["throttle_factor"], 1.0);
  EXPECT_EQ(backend->menu().size(), 7u);
  tick(TickDecision::nothing_to_show, "silence");

  i18n::LOCALE_VERSION().fetch_add(1);
  {
    std::unique_lock lock(i18n::APP_LOCALE().mutex);
    i18n::APP_LOCALE().code = "en";
  }
  tick(TickDecision::redraw, "language changed");
  EXPECT_EQ(backend->menu()[0].text, "🔼 Show Window");
  tick(TickDecision::nothing_to_show, "drawn in the new language");

  UPLOADS_PAUSED.store(true);
  tick(TickDecision::redraw, "paused elsewhere");
  EXPECT_EQ(app->events_named(kStatsEvent).back().payload["is_paused"], true);
  tick(TickDecision::nothing_to_show, "paused and drawn");
}

// A window off screen is sent no figures (its page reads what it needs when it shows), while
// the tray is drawn as before; shown again, the next tick sends them.
TEST_F(TrayPolling, AWindowOffScreenIsSentNoFigures) {
  TrayPoller poller(settings());
  ASSERT_TRUE(poller.start({}));
  active = 2;
  ASSERT_EQ(poller.tick(), TickDecision::redraw);
  ASSERT_EQ(stats_events(), 1u);

  const struct {
    const char* step;
    std::function<void()> change;
    bool sent;
  } steps[] = {
      {"hidden", [&] { ASSERT_TRUE(app->hide_window(platform::kMainWindow)); }, false},
      {"shown", [&] { ASSERT_TRUE(app->show_window(platform::kMainWindow)); }, true},
      {"minimised", [&] { ASSERT_TRUE(app->minimize_window(platform::kMainWindow)); }, false},
      {"restored", [&] { ASSERT_TRUE(app->unminimize_window(platform::kMainWindow)); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    const auto events = stats_events();
    const auto drawn = backend->set_menu_calls();
    EXPECT_EQ(poller.tick(), TickDecision::redraw);
    EXPECT_EQ(stats_events(), events + (step.sent ? 1 : 0));
    EXPECT_EQ(backend->set_menu_calls(), drawn + 1);
  }
}

// The count is read again only when the queue may have changed: any commit of ours that
// changed its rows, at once; a row written by another process only at the periodic recount; a
// newly published database at once.
TEST_F(TrayPolling, TicksCountTheQueueOnlyWhenItMayHaveChanged) {
  seed({.id = "a", .status = "pending"});
  TrayPoller poller(settings());
  ASSERT_TRUE(poller.start({}));
  const auto queued = [&] { return backend->tooltip(); };
  EXPECT_EQ(poller.tick(), TickDecision::nothing_to_show);
  for (int i = 1; i < 4; ++i) ASSERT_EQ(poller.tick(), TickDecision::nothing_to_show);
  {
    auto other_process = database::Connection::open(db->file());
    ASSERT_TRUE(other_process.has_value());
    ASSERT_TRUE(other_process->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES ('elsewhere', 't1', 'e.jpg', '/fotos/e.jpg', 10, 'pending')"));
  }
  // Our commit of another table is no word about the queue.
  ASSERT_TRUE(database::repositories::set_preference("theme", "dark"));
  for (int i = 4; i < kRecountTicks; ++i) {
    ASSERT_EQ(poller.tick(), TickDecision::nothing_to_show) << "tick " << i;
  }
  EXPECT_EQ(poller.tick(), TickDecision::redraw);
  EXPECT_EQ(queued(), "Tovrel Uploader\n2 aguardando na fila");

  seed({.id = "raw", .status = "pending"});
  EXPECT_EQ(poller.tick(), TickDecision::redraw);
  EXPECT_EQ(queued(), "Tovrel Uploader\n3 aguardando na fila");

  auto other = test::UserDb::open("other user");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(poller.tick(), TickDecision::redraw);
  EXPECT_EQ(queued(), "Tovrel Uploader");
}

// Every path that removes or changes queued rows shows at the next tick, also while paused
// (when nothing signals new pending rows); a rolled-back change shows nothing.
TEST_F(TrayPolling, EveryChangeOfTheQueueShowsAtTheNextTick) {
  namespace repo = database::repositories;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::int64_t left;
  };
  const repo::queue::QueueDb queue(db->pool());
  const std::vector<std::string> two{"a", "b"};
  const auto in_transaction = [&](const char* sql, bool commit) {
    auto conn = db->conn();
    auto tx = conn->transaction(database::TxMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->execute(sql));
    ASSERT_TRUE(commit ? tx->commit() : tx->rollback());
  };
  const std::vector<Case> cases{
      {"one row deleted", [&] { ASSERT_TRUE(queue.delete_item("a")); }, 3},
      {"a target's pending rows cleared",
       [&] { ASSERT_EQ(queue.clear_pending_items("t1").value_or(0), 2u); }, 2},
      {"a target's rows cleared", [&] { ASSERT_EQ(queue.clear_all_items("t1").value_or(0), 3u); },
       1},
      {"rows cancelled (RETURNING)",
       [&] {
         ASSERT_EQ(repo::uploads_pagination::cancel_uploads_batch(two).value().changed.size(), 2u);
       },
       2},
      {"a status changed in a transaction",
       [&] { in_transaction("UPDATE uploads SET status = 'done' WHERE id = 'c'", true); }, 3},
      {"a rolled-back removal",
       [&] { in_transaction("DELETE FROM uploads WHERE id = 'a'", false); }, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM uploads WHERE id IS NOT NULL");
    seed({.id = "a", .status = "pending"});
    seed({.id = "b", .status = "pending"});
    seed({.id = "c", .status = "uploading"});
    seed({.id = "d", .status = "pending", .target_id = "t2"});
    UPLOADS_PAUSED.store(true);
    TrayPoller poller(settings());
    ASSERT_TRUE(poller.start({}));
    (void)poller.tick();
    ASSERT_EQ(LAST_QUEUE_COUNT.load(), 4);
    c.change();
    const auto decision = poller.tick();
    EXPECT_EQ(LAST_QUEUE_COUNT.load(), c.left);
    EXPECT_EQ(decision, c.left == 4 ? TickDecision::nothing_to_show : TickDecision::redraw);
  }
}

// With nothing queued no worker can be busy: the figures, and the host sample they carry, are
// not gathered until a row is.
TEST_F(TrayPolling, AnEmptyQueueIsNotGatheredAgainUntilARowIsQueued) {
  std::atomic<int> samples{0};
  system::set_host_stats_source({[&]() -> std::optional<std::string> {
                                   ++samples;
                                   return platform::proc_files().proc_stat();
                                 },
                                 platform::proc_files().meminfo});
  struct Restore {
    ~Restore() { system::set_host_stats_source(platform::proc_files()); }
  } restore;
  TrayPoller poller(settings());
  ASSERT_TRUE(poller.start({}));
  EXPECT_EQ(poller.tick(), TickDecision::nothing_to_show);
  const int first = collected.load();
  const int sampled = samples.load();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(poller.tick(), TickDecision::nothing_to_show);
  EXPECT_EQ(collected.load(), first);
  EXPECT_EQ(samples.load(), sampled);

  seed({.id = "a", .status = "pending"});
  EXPECT_EQ(poller.tick(), TickDecision::redraw);
  EXPECT_EQ(collected.load(), first + 1);
  EXPECT_EQ(samples.load(), sampled + 1);
  EXPECT_EQ(backend->tooltip(), "Tovrel Uploader\n1 aguardando na fila");
}

TEST_F(TrayPolling, TheTaskEmitsEveryIntervalWhileUploadsRun) {
  active = 1;
  std::jthread task(
      [poller = TrayPoller(settings())](std::stop_token stop) mutable { poller.run(stop); });
  EXPECT_TRUE(test::eventually([&] { return stats_events() >= 3; }));
  active = 0;
  task.request_stop();
  task.join();
  const auto after = stats_events();
  for (const auto& e : app->events_named(kStatsEvent)) EXPECT_EQ(e.payload["active_now"], 1);
  EXPECT_EQ(stats_events(), after);
}

}  // namespace
}  // namespace tovrel::modules::tray
