// The stored pause and the pending rows of a database across sign-ins, through the whole actor
// system, the database gate with its real bootstraps and the fake web service: the switch takes
// each database's stored value before anything can claim from it, a resume reaches the paused
// workers at once, and a database opened with pending rows does not wait out the back-off the
// previous one left. The actor system starts once per process, so every case runs in a process
// of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "database/repositories/preferences.hpp"
#include "modules/maintenance/bootstrap_hooks.hpp"
#include "modules/tray/state.hpp"
#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view kStoragePut = "PUT /storage/*";
constexpr std::string_view kJobStarted = "[Worker] Iniciando processamento de upload";

class StoredPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    modules::tray::UPLOADS_PAUSED.store(false);
    modules::maintenance::install_bootstrap_hooks();
    sys_.start_service();
  }
  void TearDown() override {
    modules::tray::UPLOADS_PAUSED.store(false);
    sys_.fake.stop();
  }

  // The workers' idle pace is the program's own 800 ms: a paused worker that only looked again
  // at that pace would miss the resume's first 100 ms.
  void start_actors(actors::ActorSystemSettings s = test::fast_actor_settings()) {
    s.upload.worker.idle_sleep = 800ms;
    auto started = init_actor_system(sys_.app, s);
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  std::expected<std::string, std::string> sign_in(const std::string& user) {
    return sys_.sign_in(user);
  }

  // `n` photos in a folder of their own, monitored and queued while nothing is sent.
  void queue_photos(int n) {
    const auto folder = sys_.root / "fotos";
    sys_.write_photos(folder, "IMG", n);
    auto started = sys_.monitor(folder);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(eventually([&] { return pending() == n; }, 60s)) << pending();
  }

  static std::int64_t count(const std::string& sql) { return test::SignedInSystem::count(sql); }
  std::int64_t pending() { return count("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"); }
  std::int64_t done() { return count("SELECT COUNT(*) FROM uploads WHERE status = 'done'"); }
  std::size_t puts() { return sys_.fake.requests_matching(kStoragePut).size(); }

  // A stored value written as the pause commands store it, read back before going on.
  static void store_pause(bool paused) {
    ASSERT_TRUE(database::repositories::set_preference(modules::tray::kPausedPreference,
                                                       paused ? "true" : "false"));
  }

  test::SignedInSystem sys_{"stored-pause"};
};

// A's photos wait paused; B signs in with nothing stored (its switch is free), then A again, as a
// restart with a free switch would: A's stored pause holds from its first claim, for seconds,
// and the resume sends everything, its first job starting within 100 ms.
TEST_F(StoredPauseTest, ADatabasesStoredPauseHoldsFromItsSignInAndTheResumeSendsAllAtOnce) {
  constexpr int kPhotos = 12;
  ASSERT_TRUE(sign_in("userA").has_value());
  start_actors();
  modules::tray::UPLOADS_PAUSED.store(true);
  store_pause(true);
  queue_photos(kPhotos);

  ASSERT_TRUE(sign_in("userB").has_value());
  EXPECT_FALSE(modules::tray::UPLOADS_PAUSED.load()) << "B stores no pause";
  modules::tray::UPLOADS_PAUSED.store(false);  // as a new process starts
  ASSERT_TRUE(sign_in("userA").has_value());
  EXPECT_TRUE(modules::tray::UPLOADS_PAUSED.load());
  std::this_thread::sleep_for(3s);  // the workers pass, ask and wait at their pace meanwhile
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(pending(), kPhotos);

  test::LogCapture logs;
  const auto resumed_at = std::chrono::system_clock::now();
  modules::tray::resume_uploads();
  ASSERT_TRUE(eventually([&] { return done() == kPhotos; }, 60s)) << done();
  EXPECT_EQ(puts(), static_cast<std::size_t>(kPhotos));
  const auto started = logs->matching(kJobStarted);
  ASSERT_FALSE(started.empty());
  EXPECT_LT(started.front().time - resumed_at, 100ms);
}

// A's photos wait while B is signed in and the queue, finding nothing in B, opens a 10 s
// back-off window (the queue's clock runs at real speed here). A's sign-in with no stored pause
// sends A's photos at once instead of after that window.
TEST_F(StoredPauseTest, ADatabaseOpenedWithPendingRowsIsNotHeldByThePreviousBackOff) {
  constexpr int kPhotos = 6;
  auto s = test::fast_actor_settings();
  s.upload.queue.clock = runtime::steady_now;
  s.upload.queue.clock_rate = 1.0;
  ASSERT_TRUE(sign_in("userA").has_value());
  start_actors(s);
  modules::tray::UPLOADS_PAUSED.store(true);
  queue_photos(kPhotos);
  store_pause(false);

  test::LogCapture logs;
  ASSERT_TRUE(sign_in("userB").has_value());
  EXPECT_FALSE(modules::tray::UPLOADS_PAUSED.load());
  constexpr std::string_view kBackOff = "[Queue] Fila vazia - próximo refill em 10s";
  ASSERT_TRUE(eventually([&] { return !logs->matching(kBackOff).empty(); }, 30s));
  const auto window_opened = logs->matching(kBackOff).front().time;
  ASSERT_TRUE(sign_in("userA").has_value());
  EXPECT_FALSE(modules::tray::UPLOADS_PAUSED.load());
  ASSERT_TRUE(eventually([&] { return done() == kPhotos; }, 60s)) << done();
  // Judged by the program's own stamps: a job that starts before the window would have ended
  // was not held by it, however slow the machine.
  const auto started = logs->matching(kJobStarted);
  ASSERT_FALSE(started.empty());
  EXPECT_LT(started.front().time - window_opened, 10s) << "held by B's back-off window";
  EXPECT_EQ(puts(), static_cast<std::size_t>(kPhotos));
}

}  // namespace
}  // namespace tovrel::actors::upload
