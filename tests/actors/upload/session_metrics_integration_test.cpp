// Every upload of a session has its metric row, also the first ones a resume lets go: through
// the whole actor system, the tray's pause switch and the fake web service. The actor system
// starts once per process, so every case runs in a process of its own (CTest runs every case
// alone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "modules/tray/state.hpp"
#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/seeded_file.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kQueuedWhilePaused = 12;

class ResumedSessionTest : public test::ActorSystemTest {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    ASSERT_NO_FATAL_FAILURE(start_service());
    root_ = fs::canonical(test::fresh_dir("resumed"));
    for (int i = 0; i < kQueuedWhilePaused; ++i) {
      test::write_seeded(root_ / fmt::format("IMG_{:04}.jpg", i),
                         500 + static_cast<std::uint64_t>(i), 20'000 + 311ULL * i);
    }
    modules::tray::UPLOADS_PAUSED.store(true);
  }

  void TearDown() override {
    modules::tray::UPLOADS_PAUSED.store(false);
    if (fake_) fake_->stop();
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_->conn()->query_scalar<std::int64_t>(sql, {});
    return n ? *n : -1;
  }

  fs::path root_;
};

TEST_F(ResumedSessionTest, TheFirstUploadsAfterAResumeHaveTheirMetricRowsInTheSession) {
  auto settings = test::fast_actor_settings();
  // The pool's own ticks never come: only the word of waiting rows can open the session.
  settings.upload.resize_interval = 1h;
  ASSERT_NO_FATAL_FAILURE(start_monitoring(std::move(settings), root_, false));
  ASSERT_TRUE(test::eventually(
      [&] {
        return count("SELECT COUNT(*) FROM uploads WHERE status = 'pending'") == kQueuedWhilePaused;
      },
      30s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_sessions"), 0);

  modules::tray::resume_uploads();
  ASSERT_TRUE(test::eventually(
      [&] {
        return count("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == kQueuedWhilePaused;
      },
      60s));
  EXPECT_TRUE(test::eventually([&] {
    return count(
               "SELECT COUNT(*) FROM upload_metrics m JOIN upload_sessions s ON s.id = "
               "m.session_id WHERE m.status = 'success'") == kQueuedWhilePaused;
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads u WHERE NOT EXISTS (SELECT 1 FROM upload_metrics m "
                  "WHERE m.upload_id = u.id)"),
            0);
  EXPECT_EQ(fake_->registrations().size(), static_cast<std::size_t>(kQueuedWhilePaused));
}

}  // namespace
}  // namespace tovrel::actors::upload
