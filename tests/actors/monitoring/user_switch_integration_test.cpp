// Stops and user switches through the whole actor system, the database gate with its real
// bootstraps, and the fake web service: a stop during a start's scan, a sign-in of another user
// while the first one's scan runs and its files wait for readiness, and the calls made before
// any sign-in. The actor system starts once per process, so every case runs in a process of its
// own (CTest runs every case alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "interface/storage/database.hpp"
#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry_stack/db_layer.hpp"

namespace tovrel::actors::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class UserSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    fake_.start();
    api_url_.emplace("TOVREL_API_URL", fake_.api_url());
    album_ = fake_.add_target({.title = "Casamento"}).id;
    token_.emplace(fake_.token());
  }
  void TearDown() override {
    release_writers();
    if (starting_.joinable()) starting_.join();
    // Before the environment it reads is put back.
    test::end_actor_system(ACTOR_REGISTRY());
    fake_.stop();
  }

  // Files held open by a writer wait for readiness until the test lets them go; the others
  // are queued by the scan itself.
  ActorSystemSettings settings() {
    auto s = test::fast_actor_settings();
    s.discovery.readiness_interval = 10ms;
    s.discovery.readiness_attempts = 100'000;
    s.discovery.intake_batch_files = 16;
    return s;
  }
  void start_actors() {
    auto started = init_actor_system(app_, settings());
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  void write_files(const fs::path& folder, const std::string& prefix, int n, bool held = false) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) {
      const auto path = folder / fmt::format("{}_{:05}.jpg", prefix, i);
      std::ofstream(path, std::ios::binary) << prefix << i;
      if (held) writers_.push_back(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
  }
  void release_writers() {
    for (const int fd : writers_) ::close(fd);
    writers_.clear();
  }

  std::expected<std::string, shared::AppError> start(const fs::path& folder) {
    return interface::monitoring::start_monitor(app_,
                                                {.target_id = album_,
                                                 .target_type = "album",
                                                 .target_name = "Casamento",
                                                 .folder_path = folder.string(),
                                                 .include_subdirs = true},
                                                {});
  }
  // Starts the monitoring on a thread of its own (joined at the end).
  void start_in_background(const fs::path& folder) {
    starting_ = std::thread([this, folder] { started_ = start(folder); });
  }

  static std::int64_t count(const database::PoolHandle& pool, const std::string& sql,
                            const database::Params& params = {}) {
    auto conn = pool->get();
    if (!conn) return -1;
    return conn->get().query_scalar<std::int64_t>(sql, params).value_or(-1);
  }
  std::int64_t uploads(const database::PoolHandle& pool) {
    return count(pool, "SELECT COUNT(*) FROM uploads WHERE target_id = ?1", {album_});
  }

  std::expected<std::string, std::string> sign_in(const std::string& user) {
    return interface::storage::init_user_database(gate_, user, std::nullopt, std::nullopt);
  }

  fs::path root_ = fs::canonical(test::fresh_dir("switch"));
  test::ScopedEnv data_home_{"XDG_DATA_HOME", (root_ / "data").string()};
  test::ScopedEnv home_{"HOME", (root_ / "home").string()};
  fake::FakeService fake_{fake::Options{}};
  std::optional<test::ScopedEnv> api_url_;
  test::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  test::ScopedEnv api_fallback_{"API_URL", std::nullopt};
  std::optional<test::ScopedToken> token_;
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  http::ScopedRetryDeps no_retry_waits_{
      http::RetryDeps{[](std::stop_token, std::chrono::milliseconds) { return true; },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
  interface::storage::DatabaseGate gate_;
  std::string album_;
  std::vector<int> writers_;
  std::thread starting_;
  std::expected<std::string, shared::AppError> started_ = std::string();
};

TEST_F(UserSwitchTest, BeforeAnySignInNothingIsWatchedAndAStartFailsAtOnce) {
  start_actors();
  const auto folder = root_ / "fotos";
  write_files(folder, "IMG", 1);
  // Both would wait for the discovery actor, which waits for a database.
  EXPECT_TRUE(interface::monitoring::get_active_monitor_ids(ACTOR_REGISTRY()).empty());
  const auto refused = start(folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Database não inicializado. Faça login primeiro.");

  // The refused start runs against no database opened later.
  ASSERT_TRUE(sign_in("userA").has_value());
  EXPECT_TRUE(interface::monitoring::get_active_monitor_ids(ACTOR_REGISTRY()).empty());
  EXPECT_EQ(uploads(*database::get_pool()), 0);
}

TEST_F(UserSwitchTest, AStopDuringTheStartsScanLeavesItStoppedWithNothingMoreQueued) {
  ASSERT_TRUE(sign_in("userA").has_value());
  const auto pool = *database::get_pool();
  start_actors();
  constexpr int kFiles = 4000;
  const auto folder = root_ / "grande";
  write_files(folder / "a", "IMG", kFiles);
  test::LogCapture logs;

  start_in_background(folder);
  ASSERT_TRUE(eventually([&] { return uploads(pool) >= 32; }, 60s));
  ASSERT_TRUE(interface::monitoring::stop_monitor(album_, ACTOR_REGISTRY()).has_value());
  const auto queued_at_stop = uploads(pool);
  starting_.join();
  EXPECT_TRUE(started_.has_value());

  EXPECT_TRUE(interface::monitoring::get_active_monitor_ids(ACTOR_REGISTRY()).empty());
  EXPECT_EQ(uploads(pool), queued_at_stop);
  EXPECT_LT(queued_at_stop, kFiles);
  EXPECT_TRUE(logs->matching("[Coordinator] Watcher iniciado - monitoramento ativo").empty());
  // The next start is not taken for one already active: it scans the rest.
  ASSERT_TRUE(start(folder).has_value());
  EXPECT_EQ(uploads(pool), kFiles);
}

TEST_F(UserSwitchTest, AnotherUsersSignInDuringTheScanAnswersSoonAndGetsNothingOfTheFirst) {
  auto db_log = telemetry_stack::DbLogLayer::create();
  const auto db_log_id = telemetry::add_layer(db_log);
  ASSERT_TRUE(sign_in("userA").has_value());
  const auto pool_a = *database::get_pool();
  start_actors();
  const auto folder_a = root_ / "usuarioA";
  write_files(folder_a, "NOVO", 300, true);  // the root's own files, left to readiness waits
  write_files(folder_a / "antigas", "IMG", 20'000);

  start_in_background(folder_a);
  ASSERT_TRUE(eventually([&] { return uploads(pool_a) >= 32; }, 60s));
  const auto asked = std::chrono::steady_clock::now();
  const auto signed_in = sign_in("userB");
  const auto answered_after = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_LT(answered_after, 5s);
  starting_.join();
  const auto pool_b = *database::get_pool();
  ASSERT_NE(pool_a, pool_b);
  const auto queued_in_a = uploads(pool_a);
  EXPECT_LT(queued_in_a, 20'000);

  // B monitors a folder of its own; once its files let go are queued, A's waits had their turn.
  const auto folder_b = root_ / "usuarioB";
  write_files(folder_b, "B", 3, true);
  ASSERT_TRUE(start(folder_b).has_value());
  release_writers();
  ASSERT_TRUE(eventually([&] { return uploads(pool_b) == 3; }, 60s));
  EXPECT_EQ(uploads(pool_a), queued_in_a);
  telemetry::remove_layer(db_log_id);
  db_log.reset();

  const std::string of_a = "%" + folder_a.string() + "%";
  EXPECT_EQ(count(pool_b, "SELECT COUNT(*) FROM files WHERE full_path LIKE ?1", {of_a}), 0);
  EXPECT_EQ(count(pool_b, "SELECT COUNT(*) FROM uploads WHERE file_path LIKE ?1", {of_a}), 0);
  EXPECT_EQ(count(pool_b,
                  "SELECT COUNT(*) FROM monitoring_files m JOIN files f ON f.id = "
                  "m.file_id WHERE f.full_path LIKE ?1",
                  {of_a}),
            0);
  EXPECT_EQ(
      count(pool_b, "SELECT COUNT(*) FROM system_logs WHERE message LIKE ?1 OR metadata LIKE ?1",
            {of_a}),
      0);
  EXPECT_EQ(
      count(pool_b, "SELECT COUNT(*) FROM logs WHERE message LIKE ?1 OR details LIKE ?1", {of_a}),
      0);
}

}  // namespace
}  // namespace tovrel::actors::monitoring
