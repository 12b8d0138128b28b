// A monitored folder that goes away and comes back, through the whole actor system on real
// SQLite, real inotify and the fake service: the monitoring is paused with its reason, then,
// once the folder is back, started again by the back end's own look (no window involved), the
// photos that arrived meanwhile queued and the user told. The actor system starts once per
// process, so every case runs in a process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "database/repositories/repo_test.hpp"
#include "interface/monitoring/folder_return.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

struct Case {
  const char* name;
  // Takes the folder away and answers where its files went (empty: gone for good).
  fs::path (*take_away)(const fs::path& folder);
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

fs::path moved_away(const fs::path& folder) {
  const auto away = test::fresh_dir("fora") / "Fotos";
  fs::rename(folder, away);
  return away;
}

fs::path deleted(const fs::path& folder) {
  fs::remove_all(folder);
  return {};
}

class FolderReturnTest : public test::ActorSystemTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (actors::ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    start_service();
    modules::notifications::NotificationManagerOptions options;
    options.scheduler = scheduler_;
    ASSERT_TRUE(modules::notifications::publish_notification_manager(
        modules::notifications::NotificationManager::create(app_, std::move(options))));
  }
  void TearDown() override {
    stop_ = true;
    if (look_.joinable()) look_.join();
    (void)modules::notifications::publish_notification_manager(nullptr);
  }

  // The back end's look, every 50 ms, until the test ends.
  void start_look() {
    FolderReturnSettings settings;
    settings.interval = 50ms;
    settings.wait_for_database = [] {};
    settings.sleep = [this](std::chrono::milliseconds d) {
      ++looks_;
      std::this_thread::sleep_for(d);
      return !stop_.load();
    };
    look_ = std::thread([this, settings] { look_for_returned_folders(app_, settings); });
  }

  std::string state() {
    auto conn = db_->pool()->get();
    if (!conn) return "no connection";
    return conn->get()
        .query_scalar<std::string>(
            "SELECT status || '|' || COALESCE(last_error, '') FROM monitorings WHERE target_id = "
            "?1",
            {album_})
        .value_or("no row");
  }

  std::int64_t uploads_named(const std::string& prefix) {
    auto conn = db_->pool()->get();
    if (!conn) return -1;
    return conn->get()
        .query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM uploads WHERE target_id = ?1 AND file_name LIKE ?2",
            {album_, prefix + "%"})
        .value_or(-1);
  }

  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
  // Two looks more have run from here on.
  bool two_more_looks() {
    const int from = looks_.load();
    return eventually([&] { return looks_.load() >= from + 2; });
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> looks_{0};
  std::thread look_;
};

TEST_P(FolderReturnTest, AReturningRootIsStartedAgainAndItsNewPhotosQueued) {
  const auto folder = fs::canonical(test::fresh_dir("volta")) / "Fotos";
  test::SignedInSystem::write_photos(folder, "ANTES", 3);
  start_monitoring(test::fast_actor_settings(), folder, true);
  ASSERT_TRUE(eventually([&] { return uploads_named("ANTES") == 3; }, 30s));
  // An active monitoring is left alone by the look.
  start_look();
  ASSERT_TRUE(two_more_looks());
  EXPECT_EQ(state(), "active|");
  EXPECT_TRUE(app_->events_named(std::string(kPathReturnedEvent)).empty());

  const auto away = GetParam().take_away(folder);
  ASSERT_TRUE(
      eventually([&] { return !app_->events_named("monitoring:path-not-found").empty(); }, 10s));
  ASSERT_TRUE(
      eventually([&] { return state() == "paused|Pasta não encontrada: " + folder.string(); }));

  // The folder comes back with photos that landed while it was away.
  if (away.empty()) {
    test::SignedInSystem::write_photos(folder, "DEPOIS", 2);
  } else {
    test::SignedInSystem::write_photos(away, "DEPOIS", 2);
    fs::rename(away, folder);
  }
  ASSERT_TRUE(eventually([&] { return state() == "active|"; }, 20s)) << state();
  ASSERT_TRUE(eventually([&] { return uploads_named("DEPOIS") == 2; }, 30s));
  EXPECT_EQ(uploads_named("ANTES"), 3);
  // The look tells of the return once the stored status is written, so after the row reads active.
  ASSERT_TRUE(eventually(
      [&] { return !app_->events_named(std::string(kPathReturnedEvent)).empty(); }, 30s));
  const auto back = app_->events_named(std::string(kPathReturnedEvent));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].payload.at("target_id"), album_);
  EXPECT_EQ(back[0].payload.at("path"), folder.string());
  auto active = actors::get_active_monitors();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->count(album_), 1u);

  // One notice of the loss and one of the return.
  ASSERT_TRUE(scheduler_->wait_for_scheduled(2, 30s));
  scheduler_->advance(30s);
  int returned = 0;
  for (const auto& batch : app_->events_named("notification:batch")) {
    if (batch.payload.at("type") != "info") continue;
    ++returned;
    EXPECT_EQ(batch.payload.at("data").at("error_details"),
              "A pasta voltou; monitoramento retomado: " + folder.string());
  }
  EXPECT_EQ(returned, 1);
  // Started once: later looks find it active.
  ASSERT_TRUE(two_more_looks());
  EXPECT_EQ(app_->events_named(std::string(kPathReturnedEvent)).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roots, FolderReturnTest,
                         ::testing::Values(Case{"MovedAwayAndBack", &moved_away},
                                           Case{"DeletedAndMadeAgain", &deleted}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which paused monitorings a look takes, and what a start that fails leaves, on a real user
// database with the coordinator missing.
class FolderReturnRowsTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    base = fs::canonical(test::fresh_dir("retorno"));
  }
  void add(const std::string& id, const fs::path& folder, bool exists, const std::string& status,
           const std::optional<std::string>& last_error) {
    if (exists) fs::create_directories(folder);
    exec("INSERT INTO targets (id, type, name) VALUES (?1, 'album', ?1)", {id});
    exec(
        "INSERT INTO monitorings (target_id, root_path, status, last_error) VALUES (?1, ?2, ?3, "
        "?4)",
        {id, folder.string(), status, last_error});
  }
  std::string state(const std::string& id) {
    return scalar<std::string>(
        "SELECT status || '|' || COALESCE(last_error, '') FROM monitorings WHERE target_id = ?1",
        {id});
  }
  fs::path base;
};

TEST_F(FolderReturnRowsTest, OnlyAReturnedFolderOfAFolderPauseIsStartedAndAFailedStartStops) {
  const std::string gone = "Pasta não encontrada: ";
  const struct {
    const char* id;
    bool exists;
    const char* status;
    std::optional<std::string> reason;  // before the folder
    std::string after;                  // the row after the look; empty: as it was
  } rows[] = {
      {"volta", true, "paused", gone, "stopped|Actor system não inicializado"},
      {"ausente", false, "paused", gone, ""},
      {"pausa-do-fotografo", true, "paused", std::nullopt, ""},
      {"acesso", true, "paused", std::string("Acesso negado pela API: x"), ""},
      {"ativo", true, "active", gone, ""},
  };
  for (const auto& row : rows) {
    const auto folder = base / row.id;
    add(row.id, folder, row.exists, row.status,
        row.reason
            ? std::optional<std::string>(*row.reason + (*row.reason == gone ? folder.string() : ""))
            : std::nullopt);
  }
  std::map<std::string, std::string> before;
  for (const auto& row : rows) before[row.id] = state(row.id);

  StartMonitorDeps deps;
  deps.ensure_collection_id = [](const std::string&,
                                 const std::string&) -> std::expected<std::string, std::string> {
    return std::string("c1");
  };
  deps.active_monitors = [] {
    return std::expected<actors::monitoring::ActiveMonitors, std::string>();
  };
  deps.coordinator = []()
      -> std::expected<std::shared_ptr<actors::monitoring::MonitoringCoordinator>, std::string> {
    return std::unexpected(std::string("Actor system não inicializado"));
  };
  auto app = std::make_shared<platform::RecordingAppHandle>();
  EXPECT_EQ(restart_returned_folders(app, deps), 0u);
  for (const auto& row : rows) {
    EXPECT_EQ(state(row.id), row.after.empty() ? before[row.id] : row.after) << row.id;
  }
  EXPECT_TRUE(app->events_named(std::string(kPathReturnedEvent)).empty());
  // Once stopped it is no longer looked for.
  EXPECT_EQ(restart_returned_folders(app, deps), 0u);
  EXPECT_EQ(app->events_named("sync-error").size(), 1u);
}

}  // namespace
}  // namespace tovrel::interface::monitoring
