/*
 * Runs a DiscoveryActor on its own thread with fake services and checks how it handles scans,
 * watches, stops and lost roots. Tests send messages on the channel, the actor calls the lambdas
 * built by Fakes, and these record each call under a mutex. Messages are handled in order, so a
 * reply to GetActiveMonitors shows that everything sent earlier is finished; the tests wait for
 * that or for a scan's own reply before reading the records. The counter of active scans is shared
 * by the whole process and is therefore compared with the value read in SetUp.
 */
#include "actors/monitoring/discovery/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "actors/monitoring/scan_gate.hpp"
#include "actors/registry.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using namespace std::chrono_literals;

struct ScanCall {
  std::string target_id, directory, root;
  bool recursive;
  std::uint64_t active_scans;  // the counter while the scan ran
};

// Fake services: scans answer from a script and can be held on a gate.
struct Fakes {
  std::mutex mutex;
  // Signals both ways: the scan announces that it has started, and the test announces that it may
  // go on.
  std::condition_variable changed;
  std::vector<ScanCall> scans;
  std::vector<std::string> cleanups;
  // While true, a scan blocks inside the fake. It has to be set before the scan message is sent.
  bool hold = false;
  bool scanning = false;
  std::function<std::expected<ScanStats, std::string>(const std::string& dir)> answer =
      [](const std::string&) { return ScanStats{}; };
  // Default-constructed, this holds success, so watches work until a test assigns an error.
  std::expected<void, std::string> watch_result;
  // Weak, so that the fakes do not keep a watcher alive: an expired entry shows that the actor has
  // let go of it.
  std::vector<std::weak_ptr<void>> handles;
  std::vector<std::string> awaited;
  // Atomic because the actor thread raises it without taking the mutex.
  std::atomic<int> gave_back{0};

  // The lambdas capture this object, so it must outlive the actor that receives them.
  DiscoveryServices services() {
    return {
        .scan =
            [this](DiscoveryActor&, const std::string& target, const std::string& dir,
                   const std::string& root, bool recursive) {
              std::unique_lock lock(mutex);
              // Recorded before the wait, so the call and the counter value are those of a scan
              // still in progress.
              scans.push_back({target, dir, root, recursive, ACTIVE_INITIAL_SCANS.load()});
              scanning = true;
              changed.notify_all();
              changed.wait(lock, [&] { return !hold; });
              scanning = false;
              // The script is copied under the lock and called after it is released, so an answer
              // that throws or takes long does not hold the mutex.
              auto a = answer;
              lock.unlock();
              return a(dir);
            },
        .start_watching =
            [this](DiscoveryActor& actor, const std::string& target, const std::string&, bool) {
              std::lock_guard lock(mutex);
              if (watch_result) {
                auto handle = std::make_shared<int>(1);
                // The weak reference is taken before the move below empties the handle. Storing
                // under the same target replaces the earlier watcher and drops the actor's
                // reference to it.
                handles.push_back(handle);
                actor.watchers()[target] = std::move(handle);
              }
              return watch_result;
            },
        .handle_path_not_found =
            [this](const std::shared_ptr<platform::AppHandle>&, const std::string& target,
                   const std::string& path) {
              std::lock_guard lock(mutex);
              cleanups.push_back(target + "|" + path);
            },
        .await_ready =
            [this](DiscoveryActor&, const std::string& target, const std::string& path,
                   const std::string& root) {
              std::lock_guard lock(mutex);
              awaited.push_back(target + "|" + path + "|" + root);
            },
        .wait_for_database = [] {},
        .give_memory_back = [this] { ++gave_back; },
    };
  }

  // Can be called again without effect, so TearDown may call it after a test already has.
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  // Needs hold to be set first. Without it the scan sets and clears the flag while it owns the
  // mutex, so this would never see it and would wait forever.
  void wait_scanning() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return scanning; });
  }
};

class DiscoveryActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read before the actor starts, so that none of its scans are included.
    base = ACTIVE_INITIAL_SCANS.load();
    thread = std::thread([this] {
      DiscoveryActor(std::make_shared<platform::RecordingAppHandle>(), channel,
                     runtime::Channel<ChecksumMessage>::create(), channel, fakes.services())
          .run();
    });
  }
  void TearDown() override {
    // The order matters: a scan still held would keep the actor from seeing the closed channel,
    // and the join would hang. The join then makes sure the thread is gone before fakes is
    // destroyed.
    fakes.release();
    channel->close();
    thread.join();
  }

  // The caller owns the receiver; letting it go out of scope is how a test plays a requester that
  // no longer waits.
  runtime::OneShotReceiver<ScanResult> start_scan(const std::string& target,
                                                  const std::string& root) {
    auto [reply, answer] = runtime::oneshot<ScanResult>();
    EXPECT_TRUE(channel->send(StartScan{
        .target_id = target, .root_path = root, .reply = std::move(reply), .recursive = true}));
    return std::move(answer);
  }

  ActiveMonitors monitors() {
    auto [reply, answer] = runtime::oneshot<ActiveMonitors>();
    EXPECT_TRUE(channel->send(GetActiveMonitors{.reply = std::move(reply)}));
    // A lost reply becomes a made-up entry instead of an empty map, so a test expecting no
    // monitors cannot pass by accident.
    return answer.recv().value_or(ActiveMonitors{{"failed", "no reply"}});
  }

  // Every message before this one has been handled.
  void settle() { (void)monitors(); }

  Sender<DiscoveryMessage> channel = runtime::Channel<DiscoveryMessage>::create();
  Fakes fakes;
  std::thread thread;
  std::uint64_t base = 0;
};

TEST_F(DiscoveryActorTest, ActiveMonitorsWaitForARunningScanThatAlreadyListsItsTarget) {
  EXPECT_TRUE(monitors().empty());
  fakes.hold = true;
  auto scan = start_scan("t1", "/photos");
  fakes.wait_scanning();

  RegistryCell cell;
  auto registry = std::make_shared<ActorRegistry>();
  registry->discovery = channel;
  ASSERT_TRUE(cell.set(registry));
  auto lookup = std::async(std::launch::async, [&] { return get_active_monitors(cell); });
  // The lookup must still be pending while the scan is held. The counter, one above its base,
  // shows that the scan is running at that moment.
  EXPECT_EQ(lookup.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(ACTIVE_INITIAL_SCANS.load(), base + 1);

  fakes.release();
  EXPECT_TRUE(scan.recv().value().success);
  // No StartWatching was sent, so the entry comes from the scan request alone.
  EXPECT_EQ(lookup.get().value(), (ActiveMonitors{{"t1", "/photos"}}));
  EXPECT_EQ(ACTIVE_INITIAL_SCANS.load(), base);
}

TEST_F(DiscoveryActorTest, TheScanCounterComesBackOnEveryWayOut) {
  fakes.answer = [](const std::string& dir) -> std::expected<ScanStats, std::string> {
    if (dir == "/throws") throw std::runtime_error("boom");
    if (dir == "/fails") return std::unexpected(std::string("disco falhou"));
    ScanStats s;
    s.files_found = 2;
    s.files_rejected = 1;
    s.files_failed = 1;
    return s;
  };
  // Five scans are queued with different endings: a success, an error, a receiver already gone, an
  // exception and no reply channel at all. Each must lower the counter again and let the next one
  // run.
  auto ok = start_scan("a", "/ok");
  auto failed = start_scan("b", "/fails");
  { auto dropped = start_scan("c", "/ok"); }
  auto thrown = start_scan("d", "/throws");
  ASSERT_TRUE(channel->send(
      StartScan{.target_id = "e", .root_path = "/ok", .recursive = true}));  // no reply
  settle();

  const auto good = ok.recv().value();
  EXPECT_TRUE(good.success);
  EXPECT_EQ(good.files_found, 2u);
  // One rejected file plus one failed file give 2 skipped.
  EXPECT_EQ(good.files_skipped, 2u);
  const auto bad = failed.recv().value();
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.error, "disco falhou");
  EXPECT_EQ(bad.files_found, 0u);
  // The exception destroys the reply sender unused, which the receiver sees as Dropped rather than
  // as a failed result.
  EXPECT_EQ(thrown.recv().error(), runtime::RecvError::Dropped);

  EXPECT_EQ(ACTIVE_INITIAL_SCANS.load(), base);
  // Memory goes back after every scan that ended (the thrown one ends in the actor's guard).
  EXPECT_EQ(fakes.gave_back, 4);
  ASSERT_EQ(fakes.scans.size(), 5u);
  for (const auto& call : fakes.scans) {
    // Each scan saw exactly one above the base, including the one after the exception, so no
    // earlier ending left the counter raised.
    EXPECT_EQ(call.active_scans, base + 1) << call.target_id;
    EXPECT_EQ(call.directory, call.root);
    EXPECT_TRUE(call.recursive);
  }
}

TEST_F(DiscoveryActorTest, AVanishedRootIsCleanedUpBeforeTheReply) {
  const struct {
    std::string error;
    bool cleanup;
  } cases[] = {
      {"Erro ao ler dir: No such file or directory (os error 2)", true},
      {"Path não existe: /x", true},
      {"No path was found. about [\"/x\"]", false},
      {"no such file", false},
  };
  // Cleanup depends on the wording of the error: the first two texts trigger it, while the last
  // two do not, although they also speak of a missing path. Rewording an error can therefore turn
  // the cleanup on or off.
  for (const auto& c : cases) {
    fakes.answer = [&](const std::string&) -> std::expected<ScanStats, std::string> {
      return std::unexpected(c.error);
    };
    fakes.cleanups.clear();
    auto reply = start_scan("t1", "/gone");
    const auto result = reply.recv().value();
    EXPECT_EQ(result.error, c.error);
    // Read straight after the reply, without settling first: the entry is there only if the
    // cleanup ran before the reply was sent.
    EXPECT_EQ(fakes.cleanups,
              c.cleanup ? std::vector<std::string>{"t1|/gone"} : std::vector<std::string>{})
        << c.error;
  }
}

TEST_F(DiscoveryActorTest, AWatcherThatFailsLeavesNoActiveMonitor) {
  ASSERT_TRUE(
      channel->send(StartWatching{.target_id = "ok", .root_path = "/a", .recursive = true}));
  // The first watch must be handled before the scripted result changes, or it would fail as well.
  settle();
  fakes.watch_result = std::unexpected(std::string("Erro ao iniciar watching: No such file"));
  ASSERT_TRUE(
      channel->send(StartWatching{.target_id = "bad", .root_path = "/b", .recursive = true}));
  EXPECT_EQ(monitors(), (ActiveMonitors{{"ok", "/a"}}));
  EXPECT_EQ(fakes.cleanups, std::vector<std::string>{"bad|/b"});

  test::LogCapture logs;
  ASSERT_TRUE(channel->send(StopWatching{.target_id = "ok"}));
  // Stopping a target that was never watched changes nothing but is logged like the others.
  ASSERT_TRUE(channel->send(StopWatching{.target_id = "never"}));
  EXPECT_TRUE(monitors().empty());
  const auto stops = logs->matching("[Discovery] Parando monitoramento de ");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1].message, "[Discovery] Parando monitoramento de never");
  EXPECT_TRUE(stops[1].fields.empty());
}

TEST_F(DiscoveryActorTest, DirectoryScansUseTheRecordedRootAndTheirOwnRecursion) {
  fakes.answer = [](const std::string& dir) -> std::expected<ScanStats, std::string> {
    if (dir == "/r/denied") return std::unexpected(std::string("Permission denied (os error 13)"));
    if (dir == "/r/broken") return std::unexpected(std::string("disco corrompido"));
    ScanStats s;
    s.files_processed = dir == "/r/new" ? 1 : 0;
    return s;
  };
  // Records /r as the root of t, which the directory messages below rely on.
  ASSERT_TRUE(channel->send(StartScan{.target_id = "t", .root_path = "/r"}));
  test::LogCapture logs;
  ASSERT_TRUE(channel->send(ProcessDirectory{.target_id = "t", .path = "/r/sub"}));
  ASSERT_TRUE(channel->send(ProcessDirectory{.target_id = "other", .path = "/o/sub"}));
  ASSERT_TRUE(channel->send(ReconcileDirectory{.target_id = "t", .path = "/r/new"}));
  ASSERT_TRUE(channel->send(ReconcileDirectory{.target_id = "t", .path = "/r/old"}));
  ASSERT_TRUE(channel->send(ProcessDirectory{.target_id = "t", .path = "/r/denied"}));
  ASSERT_TRUE(channel->send(ProcessDirectory{.target_id = "t", .path = "/r/broken"}));
  ASSERT_TRUE(channel->send(ReconcileDirectory{.target_id = "t", .path = "/r/broken"}));
  settle();

  // One initial scan plus seven directory scans, in the order sent: index 1 is /r/sub, 2 is /o/sub
  // and 3 is /r/new.
  ASSERT_EQ(fakes.scans.size(), 8u);
  const auto& s = fakes.scans;
  // Target other has no recorded root, so the directory itself serves as the root.
  EXPECT_EQ((std::vector<std::string>{s[1].root, s[2].root, s[3].root}),
            (std::vector<std::string>{"/r", "/o/sub", "/r"}));
  // Processing a directory goes into its subdirectories; reconciling reads just that one level.
  EXPECT_TRUE(s[1].recursive);
  EXPECT_FALSE(s[3].recursive);
  // Directory scans leave the counter at its base; an initial scan would show base + 1.
  EXPECT_EQ(s[1].active_scans, base);

  // /r/new reports one processed file and counts as recovered; /r/old reports none and gets the
  // plain line.
  EXPECT_EQ(logs->matching("[Discovery] Reconciliação recuperou arquivos do diretório").size(), 1u);
  EXPECT_EQ(logs->matching("[Discovery] Diretório reconciliado").size(), 1u);
  // A permission error is only a warning, while the other failure below is logged as an error.
  const auto warned = logs->matching("Diretório indisponível ao processar /r/denied");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
  EXPECT_EQ(warned[0].message,
            "Diretório indisponível ao processar /r/denied (permissão/sandbox/removido): "
            "Permission denied (os error 13)");
  const auto failed = logs->matching("Erro processar diretório /r/broken: disco corrompido");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Error);
  EXPECT_EQ(logs->matching("[Discovery] Erro ao reconciliar diretório").size(), 1u);
  EXPECT_EQ(logs->matching("[Discovery] Diretório processado")[0].target, "monitoring.discovery");
  EXPECT_EQ(failed[0].target, "app::actors::monitoring::discovery");
}

// Built without the fixture, because the messages and the close have to be queued before the actor
// starts. The queued request must still get its answer.
TEST(DiscoveryActorLife, ClosingTheChannelEndsTheActorAfterTheQueue) {
  Fakes fakes;
  auto channel = runtime::Channel<DiscoveryMessage>::create();
  auto [reply, answer] = runtime::oneshot<ActiveMonitors>();
  ASSERT_TRUE(channel->send(StartWatching{.target_id = "t", .root_path = "/a"}));
  ASSERT_TRUE(channel->send(GetActiveMonitors{.reply = std::move(reply)}));
  channel->close();
  std::thread([&] {
    DiscoveryActor(nullptr, channel, runtime::Channel<ChecksumMessage>::create(), channel,
                   fakes.services())
        .run();
  }).join();
  EXPECT_EQ(answer.recv().value(), (ActiveMonitors{{"t", "/a"}}));
}

TEST_F(DiscoveryActorTest, ALostRootDropsOnlyTheWatcherThatLostIt) {
  test::LogCapture logs;
  channel->send(StartWatching{"t1", "/r", true});
  channel->send(StartWatching{"t1", "/r", true});  // replaces the first watcher
  settle();
  std::vector<std::weak_ptr<void>> handles;
  {
    std::lock_guard lock(fakes.mutex);
    handles = fakes.handles;
  }
  ASSERT_EQ(handles.size(), 2u);
  // This handle belongs to the replaced watcher, so the late notice must not stop the current one,
  // even though target and root are the same.
  channel->send(WatchLost{"t1", "/r", handles[0]});
  EXPECT_EQ(monitors().count("t1"), 1u);
  channel->send(WatchLost{"t1", "/r", handles[1]});
  EXPECT_EQ(monitors().count("t1"), 0u);
  // Expiry shows that the watcher itself was released, beyond its entry disappearing from the
  // list.
  EXPECT_TRUE(handles[1].expired());
  EXPECT_EQ(logs->matching("[Discovery] Pasta monitorada removida, movida ou desmontada; "
                           "monitoramento parado")
                .size(),
            1u);
  std::lock_guard lock(fakes.mutex);
  EXPECT_TRUE(fakes.cleanups.empty());  // queued rows are not cancelled
}

TEST_F(DiscoveryActorTest, AChangedFileIsMeasuredAgainOnlyUnderItsTargetsRoot) {
  channel->send(StartWatching{"t2", "/r2", true});
  channel->send(AwaitFileReady{"t2", "/r2/sub/a.jpg"});
  // Begins with the same characters as /r2 but lies outside it, so comparing plain text prefixes
  // would wrongly accept it. The next message fails for another reason: t3 has no recorded root.
  channel->send(AwaitFileReady{"t2", "/r22/a.jpg"});
  channel->send(AwaitFileReady{"t3", "/r2/a.jpg"});
  settle();
  std::lock_guard lock(fakes.mutex);
  EXPECT_EQ(fakes.awaited, std::vector<std::string>{"t2|/r2/sub/a.jpg|/r2"});
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
