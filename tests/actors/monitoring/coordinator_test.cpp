#include "actors/monitoring/coordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "actors/monitoring/stop_generation.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::actors::monitoring {
namespace {

using namespace std::chrono_literals;

enum class Answer { Success, Fail, FailWithoutText, Drop, Hold };

// Fake sync and discovery actors on real channels; each answers as scripted and moves the fake
// clock forward by its phase's duration before answering.
class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_thread = std::thread([this] {
      while (auto m = sync->recv()) {
        record(message_name(*m));
        if (auto* start = std::get_if<StartSync>(&*m)) {
          clock_ms += sync_ms;
          // As the target cleanup (or the photographer) does before the sync answers.
          if (stop_before_sync_answer) stop_generations().stop(start->target_id, 0ms);
          answer(sync_answer, std::move(*start->reply),
                 SyncResult{.target_id = start->target_id,
                            .success = true,
                            .folders_synced = 3,
                            .midias_synced = 7},
                 SyncResult{.target_id = start->target_id, .error = sync_error_text()});
        }
      }
    });
    discovery_thread = std::thread([this] {
      while (auto m = discovery->recv()) {
        record(message_name(*m));
        if (auto* watch = std::get_if<StartWatching>(&*m); watch && watch->reply) {
          {
            std::lock_guard lock(mutex);
            held_for_scan.push_back(watch->hold_for_scan);
          }
          answer(watch_answer, std::move(*watch->reply),
                 WatchStarted{.target_id = watch->target_id, .success = true},
                 WatchStarted{.target_id = watch->target_id,
                              .error = "Erro ao iniciar watching: No space left on device (os "
                                       "error 28)"});
        }
        if (auto* scan = std::get_if<StartScan>(&*m)) {
          clock_ms += scan_ms;
          ScanResult ok{.target_id = scan->target_id, .success = true, .files_found = 4};
          ok.slow_directories = {{.path = "/r/b", .duration_ms = 900},
                                 {.path = "/r/a", .duration_ms = 600}};
          answer(scan_answer, std::move(*scan->reply), ok,
                 ScanResult{.target_id = scan->target_id, .error = "Erro ao ler dir: x"});
        }
      }
    });
  }

  void TearDown() override {
    release();
    sync->close();
    discovery->close();
    sync_thread.join();
    discovery_thread.join();
  }

  template <class R>
  void answer(Answer how, runtime::OneShotSender<R> reply, R ok, R failed) {
    if (how == Answer::Hold) {
      std::unique_lock lock(mutex);
      held.notify_all();
      ++holding;
      held.wait(lock, [&] { return released; });
      --holding;
      held.notify_all();
      return;
    }
    if (how == Answer::Success) (void)reply.send(std::move(ok));
    if (how == Answer::Fail) (void)reply.send(std::move(failed));
    if (how == Answer::FailWithoutText) {
      failed.error.reset();
      (void)reply.send(std::move(failed));
    }
  }

  std::string sync_error_text() {
    std::lock_guard lock(mutex);
    return sync_error;
  }

  void record(std::string_view name) {
    std::lock_guard lock(mutex);
    received.emplace_back(name);
  }
  // What the fakes received, once they hold at least `count` messages (or after a second).
  std::vector<std::string> messages(std::size_t count = 0) {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 1000 && received.size() < count; ++i) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    return received;
  }
  // The next held answer waits again.
  void rearm() {
    std::lock_guard lock(mutex);
    released = false;
    received.clear();
  }
  // Lets every held answer go and waits until the fakes are past it.
  void release() {
    std::unique_lock lock(mutex);
    released = true;
    held.notify_all();
    held.wait(lock, [&] { return holding == 0; });
  }
  void wait_holding() {
    std::unique_lock lock(mutex);
    held.wait(lock, [&] { return holding > 0; });
  }

  MonitoringCoordinator make(CoordinatorSettings settings = {}) {
    settings.clock = [this] {
      return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clock_ms.load());
    };
    return MonitoringCoordinator(app, sync, discovery, settings);
  }

  std::expected<void, std::string> run(MonitoringCoordinator& c, const std::string& target = "t1") {
    return c.start_monitoring(target, "album", "/r", true, true);
  }

  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : app->events_named("monitoring-progress")) {
      out.push_back(e.payload.value("phase", ""));
    }
    return out;
  }

  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  Sender<SyncMessage> sync = runtime::Channel<SyncMessage>::create();
  Sender<DiscoveryMessage> discovery = runtime::Channel<DiscoveryMessage>::create();
  std::thread sync_thread, discovery_thread;
  std::atomic<Answer> sync_answer{Answer::Success};
  std::atomic<Answer> scan_answer{Answer::Success};
  std::atomic<Answer> watch_answer{Answer::Success};
  // Of each StartWatching, in order (written by the discovery fake only).
  std::vector<bool> held_for_scan;
  std::atomic<bool> stop_before_sync_answer{false};
  std::string sync_error = "falha remota";  // under `mutex`
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<std::int64_t> sync_ms{5};
  std::atomic<std::int64_t> scan_ms{5};
  std::mutex mutex;
  std::condition_variable held;
  int holding = 0;
  bool released = false;
  std::vector<std::string> received;
};

TEST_F(CoordinatorTest, ASuccessfulRunEmitsFourEventsAndKeepsItsRecord) {
  auto c = make();
  test::LogCapture logs;
  ASSERT_TRUE(run(c).has_value());

  const auto events = app->events_named("monitoring-progress");
  ASSERT_EQ(phases(), (std::vector<std::string>{"syncing", "scanning", "watching", "complete"}));
  for (const auto& e : events) EXPECT_EQ(e.payload.size(), 3u) << e.payload.dump();
  EXPECT_EQ(events[3].payload["message"], "Monitoramento ativo");

  const auto state = c.state_of("t1");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->phase, MonitoringPhase::Watching);
  EXPECT_EQ(state->sync_result->folders_synced, 3u);
  EXPECT_EQ(state->scan_result->files_found, 4u);

  const auto slow = logs->matching("[Coordinator] Diretório lento no scan inicial");
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_EQ(telemetry::value_text(slow[0].find("directory_path")->value), "/r/b");
  EXPECT_EQ(slow[0].target, "app::actors::monitoring::coordinator");

  // The watch is set before the scan lists anything, and holds its events for the scan.
  EXPECT_EQ(messages(3), (std::vector<std::string>{"StartSync", "StartWatching", "StartScan"}));
  EXPECT_EQ(held_for_scan, std::vector<bool>{true});
}

TEST_F(CoordinatorTest, SyncFaultsEndTheRunBeforeTheScan) {
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer::Hold, "Timeout aguardando sync (180s)"},
      {Answer::FailWithoutText, "Erro desconhecido no sync"},
      {Answer::Fail, "falha remota"},
      {Answer::Drop, "Channel fechado durante sync: channel closed"},
  };
  for (const auto& k : cases) {
    sync_answer = k.answer;
    // Only the held sync waits for the time-out; the others answer before a limit no loaded
    // machine reaches.
    auto c = make({.sync_timeout = k.answer == Answer::Hold ? 30ms : 60s});
    app->clear();
    rearm();
    EXPECT_EQ(run(c).error(), k.error);
    EXPECT_EQ(phases(), std::vector<std::string>{"syncing"});
    EXPECT_EQ(c.state_of("t1")->phase, MonitoringPhase::Syncing);
    release();
  }
  for (const auto& name : messages()) EXPECT_EQ(name, "StartSync");
}

// A stop during the sync ends the run quietly when the photographer asked for it; when the
// target cleanup stopped it for the sync's own failure, the start answers that failure.
TEST_F(CoordinatorTest, ARunStoppedByTheTargetCleanupAnswersTheSyncsError) {
  const struct {
    std::string error;
    std::expected<void, std::string> answer;
  } cases[] = {
      {"AccessDenied", std::unexpected(std::string("AccessDenied"))},
      {"Erro ao buscar pastas: TargetNotFound",
       std::unexpected(std::string("Erro ao buscar pastas: TargetNotFound"))},
      {"falha remota", {}},
  };
  sync_answer = Answer::Fail;
  stop_before_sync_answer = true;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    {
      std::lock_guard lock(mutex);
      sync_error = k.error;
    }
    auto c = make();
    app->clear();
    EXPECT_EQ(run(c), k.answer);
    EXPECT_EQ(phases(), std::vector<std::string>{"syncing"});
  }
  for (const auto& name : messages()) EXPECT_EQ(name, "StartSync");
}

TEST_F(CoordinatorTest, AFailedScanStartsNoWatcherAndForgetsTheRoot) {
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer::Fail, "Erro ao ler dir: x"},
      {Answer::Hold, "Timeout aguardando scan (5 min)"},
      {Answer::Drop, "Channel fechado durante scan: channel closed"},
  };
  for (const auto& k : cases) {
    scan_answer = k.answer;
    auto c = make({.scan_timeout = k.answer == Answer::Hold ? 30ms : 60s});
    app->clear();
    rearm();
    EXPECT_EQ(run(c).error(), k.error);
    EXPECT_EQ(phases(), (std::vector<std::string>{"syncing", "scanning"}));
    release();
    // The StopWatching queued behind the scan reaches the discovery actor.
    EXPECT_EQ(messages(4), (std::vector<std::string>{"StartSync", "StartWatching", "StartScan",
                                                     "StopWatching"}));
  }
}

// A watch that cannot be set ends the run with its own text, before anything is scanned.
TEST_F(CoordinatorTest, AFailedWatchEndsTheRunBeforeTheScan) {
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer::Fail, "Erro ao iniciar watching: No space left on device (os error 28)"},
      {Answer::FailWithoutText, "Erro ao iniciar watching: erro desconhecido"},
      {Answer::Hold, "Timeout aguardando watcher (5 min)"},
      {Answer::Drop, "Channel fechado durante watching: channel closed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    watch_answer = k.answer;
    auto c = make({.watch_timeout = 30ms});
    app->clear();
    rearm();
    test::LogCapture logs;
    EXPECT_EQ(run(c).error(), k.error);
    EXPECT_EQ(phases(), (std::vector<std::string>{"syncing", "scanning"}));
    release();
    EXPECT_EQ(messages(3),
              (std::vector<std::string>{"StartSync", "StartWatching", "StopWatching"}));
    const auto failed = logs->matching("[Coordinator] Fase falhou");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(telemetry::value_text(failed[0].find("phase")->value), "start_watcher");
  }
}

TEST_F(CoordinatorTest, ASecondStartDuringARunSucceedsWithoutASecondRun) {
  sync_answer = Answer::Hold;
  auto c = make();
  auto first = std::async(std::launch::async, [&] { return run(c); });
  wait_holding();
  test::LogCapture logs;
  EXPECT_TRUE(run(c).has_value());
  const auto duplicate =
      logs->matching("[Coordinator] Sync/scan já em andamento pra esse target, ignorando");
  ASSERT_EQ(duplicate.size(), 1u);
  EXPECT_EQ(telemetry::value_text(duplicate[0].find("result")->value), "duplicate_in_progress");
  release();
  (void)first.get();
  const auto sent = messages();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "StartSync"), 1);
}

// A start after a stop never waits for the stopped run: it takes the mark over at once, and the
// stopped run's late sync answer (a success or a failure) ends it without a trace.
TEST_F(CoordinatorTest, AStartAfterAStopRunsWhileTheStoppedRunStillWaitsForItsSync) {
  for (const bool stale_sync_fails : {false, true}) {
    SCOPED_TRACE(stale_sync_fails ? "stale sync fails" : "stale sync succeeds");
    // Stops are process-wide: a target of its own leaves the other cases' targets alone.
    const std::string target = stale_sync_fails ? "parado-falha" : "parado";
    // The syncs are answered here, one by one; scans by the fixture.
    auto syncs = runtime::Channel<SyncMessage>::create();
    MonitoringCoordinator c(app, syncs, discovery, {});
    const auto next_sync = [&] {
      auto m = syncs->recv_for(30s);
      EXPECT_TRUE(m.has_value());
      return std::move(*std::get<StartSync>(*m).reply);
    };
    const SyncResult ok{.target_id = target, .success = true};
    app->clear();
    rearm();
    test::LogCapture logs;

    auto first = std::async(std::launch::async, [&] { return run(c, target); });
    auto stale_reply = next_sync();
    stop_generations().stop(target, 0ms);
    auto second = std::async(std::launch::async, [&] { return run(c, target); });
    auto live_reply = next_sync();
    EXPECT_EQ(logs->matching("[Coordinator] Início anterior foi parado").size(), 1u);
    // The running start holds the target: a start now is the duplicate, before and after the
    // stopped run's answer.
    EXPECT_TRUE(run(c, target).has_value());
    (void)stale_reply.send(
        stale_sync_fails ? SyncResult{.target_id = target, .error = "falha remota"} : ok);
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(run(c, target).has_value());
    EXPECT_EQ(logs->matching("ignorando retry duplicado").size(), 2u);
    EXPECT_FALSE(syncs->try_recv().has_value());

    (void)live_reply.send(ok);
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(phases(),
              (std::vector<std::string>{"syncing", "syncing", "scanning", "watching", "complete"}));
    EXPECT_EQ(messages(2), (std::vector<std::string>{"StartWatching", "StartScan"}));
    EXPECT_TRUE(logs->matching("[Coordinator] Fase falhou").empty());
    EXPECT_EQ(c.state_of(target)->phase, MonitoringPhase::Watching);

    // Its end freed the target: the next start runs.
    auto third = std::async(std::launch::async, [&] { return run(c, target); });
    (void)next_sync().send(ok);
    EXPECT_TRUE(third.get().has_value());
    // Its scan and watcher requests have reached the fake before the next case clears them.
    EXPECT_EQ(messages(4).size(), 4u);
  }
}

TEST_F(CoordinatorTest, ASlowPhaseIsStrictlyLongerThanTheThreshold) {
  for (std::int64_t ms : {1000, 1001}) {
    sync_ms = ms;
    auto c = make();
    test::LogCapture logs;
    ASSERT_TRUE(run(c).has_value());
    std::vector<std::string> slow_phases;
    for (const auto& e : logs->matching("[Coordinator] Fase demorou mais de 1s")) {
      slow_phases.push_back(telemetry::value_text(e.find("phase")->value));
    }
    if (ms == 1000) {
      EXPECT_EQ(slow_phases, std::vector<std::string>{"monitoring_startup_total"});
    } else {
      EXPECT_EQ(slow_phases, (std::vector<std::string>{"sync", "monitoring_startup_total"}));
    }
  }
}

}  // namespace
}  // namespace tovrel::actors::monitoring
