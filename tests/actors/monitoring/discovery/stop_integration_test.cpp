// A stop through the monitoring command ends the watch it stops: the real discovery actor,
// scanner, readiness waits over inotify and file intake, on a real user database. The settle
// window runs on a clock of the test's own, so files wait for readiness until the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/discovery/intake_fixture.hpp"
#include "actors/monitoring/discovery/services.hpp"
#include "actors/monitoring/stop_generation.hpp"
#include "actors/registry.hpp"
#include "interface/monitoring/watcher.hpp"
#include "support/eventually.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using test::eventually;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StopTest : public test::IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    // A second target whose waits are never stopped: once its files are queued, the stopped
    // target's waits have had their reads too.
    other_root = test::fresh_dir("Outras").string();
    exec("INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'Casamento')");
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t2', ?1, 'active')",
         {other_root});
    ActorRegistry registry;
    registry.discovery = channel;
    ASSERT_TRUE(cell.set(std::make_shared<const ActorRegistry>(std::move(registry))));
  }
  void TearDown() override {
    channel->close();
    if (thread.joinable()) thread.join();
    IntakeTest::TearDown();
  }

  void run(std::size_t batch_files = 256) {
    DiscoverySettings s;
    s.readiness_interval = 10ms;
    s.readiness_attempts = 100'000;
    s.reconcile_delay = 50ms;
    // Every file written by the test is fresh to the scan, and settles only once the test's
    // clock has moved past the window.
    s.settle_window = 1h;
    s.clock = [this] { return origin + elapsed(); };
    s.wall_clock = [this] {
      return std::chrono::system_clock::now() +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
    };
    s.intake_batch_files = batch_files;
    thread = std::thread([this, s] {
      DiscoveryActor(app, channel, checksum_tx, channel, bound_discovery_services(s)).run();
    });
  }

  ScanResult scan(const std::string& target, const std::string& folder) {
    auto [tx, rx] = runtime::oneshot<ScanResult>();
    channel->send(StartScan{target, folder, std::move(tx), true});
    return rx.recv().value();
  }
  ActiveMonitors active() {
    auto [tx, rx] = runtime::oneshot<ActiveMonitors>();
    channel->send(GetActiveMonitors{std::move(tx)});
    return rx.recv().value();
  }
  std::int64_t uploads_of(const std::string& target) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE target_id = ?1", {target});
  }
  void write_many(const std::string& folder, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      const auto path = fs::path(folder) / fmt::format("{}_{:04}.jpg", prefix, i);
      std::ofstream(path, std::ios::binary) << std::string(64, 'x');
    }
  }
  // The test's clock jumps past the window, then runs an hour every 10 ms: a wait that takes its
  // first look at its file only after the jump (a busy core can put it there) starts its window
  // then, and sees that window end too.
  void settle_everything() {
    settled_at.store(std::chrono::steady_clock::now());
    offset.store(2h);
  }
  std::chrono::steady_clock::duration elapsed() const {
    const auto since = settled_at.load();
    if (since == std::chrono::steady_clock::time_point{}) return offset.load();
    return offset.load() + (std::chrono::steady_clock::now() - since) * 360'000;
  }

  Sender<DiscoveryMessage> channel = runtime::Channel<DiscoveryMessage>::create();
  RegistryCell cell;
  std::thread thread;
  std::string other_root;
  const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> offset{std::chrono::steady_clock::duration{}};
  std::atomic<std::chrono::steady_clock::time_point> settled_at{};
};

TEST_F(StopTest, FilesWaitingForReadinessAreNotQueuedAfterTheStopButAgainAfterANewStart) {
  constexpr int kWaiting = 200;
  run();
  write_many(root, "IMG", kWaiting);
  write_many(other_root, "DSC", 5);
  const auto scanned = scan("t1", root);
  ASSERT_TRUE(scanned.success) << scanned.error.value_or("");
  EXPECT_EQ(scanned.files_found, static_cast<std::uint32_t>(kWaiting));
  channel->send(StartWatching{"t1", root, true});
  ASSERT_TRUE(scan("t2", other_root).success);
  channel->send(StartWatching{"t2", other_root, true});
  ASSERT_EQ(active().size(), 2u);
  ASSERT_EQ(uploads_of("t1"), 0);

  ASSERT_TRUE(interface::monitoring::stop_monitor("t1", cell).has_value());
  EXPECT_EQ(uploads_of("t1"), 0);
  settle_everything();
  ASSERT_TRUE(eventually([&] { return uploads_of("t2") == 5; }));
  EXPECT_EQ(active().count("t1"), 0u);
  EXPECT_EQ(uploads_of("t1"), 0);
  EXPECT_EQ(
      scalar<std::int64_t>("SELECT COUNT(*) FROM files WHERE full_path LIKE ?1", {root + "/%"}), 0);

  // The stop freed the paths: a new start's scan takes every file itself.
  const auto again = scan("t1", root);
  ASSERT_TRUE(again.success);
  EXPECT_EQ(uploads_of("t1"), kWaiting);
}

TEST_F(StopTest, AStopDuringTheScanEndsItAndTheStartBeforeItWatchesNothing) {
  constexpr int kFiles = 3000;
  run(16);
  write_many(root, "IMG", kFiles);
  settle_everything();  // every file is queued by the scan itself
  const WorkTicket started = stop_generations().issue();
  auto [tx, rx] = runtime::oneshot<ScanResult>();
  channel->send(StartScan{"t1", root, std::move(tx), true, started});

  ASSERT_TRUE(eventually([&] { return uploads_of("t1") >= 32; }));
  ASSERT_TRUE(interface::monitoring::stop_monitor("t1", cell).has_value());
  const auto queued_at_stop = uploads_of("t1");
  const auto scanned = rx.recv();
  ASSERT_TRUE(scanned.has_value());
  EXPECT_TRUE(scanned->success);
  EXPECT_LT(scanned->files_found, static_cast<std::uint32_t>(kFiles));
  // The coordinator's watch request of that start comes after the stop: it starts nothing.
  channel->send(StartWatching{"t1", root, true, started});
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(uploads_of("t1"), queued_at_stop);
  EXPECT_LT(queued_at_stop, kFiles);
  write_many(root, "LATE", 3);
  ASSERT_TRUE(scan("t2", other_root).success);  // the actor has gone past any event since
  EXPECT_EQ(uploads_of("t1"), queued_at_stop);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
