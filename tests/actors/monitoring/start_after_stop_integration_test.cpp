// A stop while a start is still syncing (the folder tree held at the service), then a start
// again, through the whole actor system on real SQLite, real inotify and the fake service: the
// second start runs its own phases, on the same folder or on another one, and the stopped one
// leaves nothing behind. The actor system starts once per process, so every case runs in a
// process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr int kPhotos = 31;
constexpr std::string_view kTree = "GET /api/albuns/*/fotos/pastas*";

struct Case {
  const char* name;
  bool another_folder;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class StartAfterStopTest : public test::ActorSystemTest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    start_service();
    fake_->add_fault(fake::Fault(std::string(kTree)).gate("tree").always());
    auto started = init_actor_system(app_, test::fast_actor_settings());
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void TearDown() override {
    if (fake_) fake_->release_gate("tree");
    for (auto* t : {&first_, &second_}) {
      if (t->joinable()) t->join();
    }
  }

  static void write_photos(const fs::path& folder, const std::string& prefix, int n) {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) {
      std::ofstream(folder / fmt::format("{}_{:03}.jpg", prefix, i), std::ios::binary)
          << prefix << i;
    }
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

  std::int64_t uploads_under(const fs::path& folder) {
    auto conn = db_->pool()->get();
    if (!conn) return -1;
    return conn->get()
        .query_scalar<std::int64_t>(
            "SELECT COUNT(*) FROM uploads WHERE target_id = ?1 AND file_path LIKE ?2",
            {album_, folder.string() + "/%"})
        .value_or(-1);
  }

  fs::path root_ = fs::canonical(test::fresh_dir("start-after-stop"));
  std::thread first_, second_;
  std::expected<std::string, shared::AppError> first_result_ = std::string();
  std::expected<std::string, shared::AppError> second_result_ = std::string();
};

TEST_P(StartAfterStopTest, TheStartAfterAStopDuringTheSyncQueuesEveryFileAndWatches) {
  const auto first_folder = root_ / "casamento";
  const auto second_folder = GetParam().another_folder ? root_ / "festa" : first_folder;
  write_photos(first_folder, "IMG", kPhotos);
  if (second_folder != first_folder) write_photos(second_folder, "FESTA", kPhotos);
  test::LogCapture logs;

  first_ = std::thread([this, first_folder] { first_result_ = start(first_folder); });
  ASSERT_TRUE(fake_->wait_for_requests(kTree, 1, 60s));
  ASSERT_TRUE(interface::monitoring::stop_monitor(album_, ACTOR_REGISTRY()).has_value());
  second_ = std::thread([this, second_folder] { second_result_ = start(second_folder); });
  // The second start has taken the target over while the stopped one still waits for its sync.
  ASSERT_TRUE(eventually(
      [&] { return !logs->matching("[Coordinator] Início anterior foi parado").empty(); }, 60s));
  EXPECT_TRUE(logs->matching("ignorando retry duplicado").empty());
  fake_->release_gate("tree");
  first_.join();
  second_.join();
  ASSERT_TRUE(first_result_.has_value()) << first_result_.error().to_string();
  ASSERT_TRUE(second_result_.has_value()) << second_result_.error().to_string();

  EXPECT_EQ(uploads_under(second_folder), kPhotos);
  if (second_folder != first_folder) {
    EXPECT_EQ(uploads_under(first_folder), 0);
  }
  auto active = get_active_monitors();
  ASSERT_TRUE(active.has_value()) << active.error();
  ASSERT_EQ(active->count(album_), 1u);
  EXPECT_EQ(fs::path(active->at(album_)), second_folder);
  // One run announced itself active: the stopped one emitted nothing after its sync.
  std::size_t complete = 0;
  for (const auto& e : app_->events_named("monitoring-progress")) {
    if (e.payload.value("phase", "") == "complete") ++complete;
  }
  EXPECT_EQ(complete, 1u);

  // The watch is live: a new photo is queued.
  std::ofstream(second_folder / "NOVA.jpg", std::ios::binary) << "nova";
  EXPECT_TRUE(eventually([&] { return uploads_under(second_folder) == kPhotos + 1; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Folders, StartAfterStopTest,
                         ::testing::Values(Case{"SameFolder", false}, Case{"AnotherFolder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrel::actors::monitoring
