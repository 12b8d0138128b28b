// The tray's figures from the real upload actors: paused, no worker claims a row; resumed, the
// pool answers GetMetrics with the uploads in flight against the fake web service, and the
// session totals once they are done.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "actors/registry.hpp"
#include "http/upload/upload_fixture.hpp"
#include "modules/tray/metrics.hpp"
#include "modules/tray/state.hpp"
#include "runtime/sleep.hpp"
#include "support/actor_system_end.hpp"
#include "support/eventually.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::modules::tray {
namespace {

using namespace std::chrono_literals;

// With kFileSize this fixes the totals at the end: 3 files of 50,000 bytes make 150,000 bytes
// sent.
constexpr int kFiles = 3;
constexpr std::size_t kFileSize = 50'000;

class TrayPoolMetrics : public test::UploadFake {
 protected:
  void SetUp() override {
    test::UploadFake::SetUp();
    auto opened = test::UserDb::open("db");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    // The target goes in first, since each upload row below names it.
    ASSERT_TRUE(db_->conn()->execute(
        "INSERT INTO targets (id, type, name) VALUES (?, 'album', 'Casamento')", {album_}));
    for (int i = 0; i < kFiles; ++i) {
      const auto name = "foto" + std::to_string(i) + ".jpg";
      const auto path = write_file(name, test::pattern_bytes(kFileSize));
      ASSERT_TRUE(db_->conn()->execute(
          "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, "
          "status) VALUES (?, ?, ?, ?, ?, 'photo', 'pending')",
          {"up-" + std::to_string(i), album_, name, path, static_cast<std::int64_t>(kFileSize)}));
    }
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT never reaches its own release, and its uploads would
    // still be waiting at the gate while the actors are being ended.
    fake_.release_gate("storage");
    // Its workers would otherwise go on writing through a later test's database.
    test::end_actor_system(registry_);
    // The switch is shared by the whole process, so a test that left it on would keep the uploads
    // of the next one from starting.
    UPLOADS_PAUSED.store(false);
  }

  void start_actors() {
    actors::ActorSystemSettings settings;
    settings.upload.resize_interval = 50ms;
    settings.upload.worker.idle_sleep = 20ms;
    // Caps each worker wait at 20 ms: a request for 5 s sleeps 20 ms, one for 10 ms keeps its 10
    // ms.
    settings.upload.worker.sleep = [](std::chrono::milliseconds d) {
      runtime::sleep_plain(std::min<std::chrono::milliseconds>(d, 20ms));
    };
    auto started = actors::init_actor_system(app_, std::move(settings), manager_, registry_);
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // A failed query gives -1, which no COUNT can return, so it never passes for an empty result.
  std::int64_t count(const std::string& status) {
    auto n = db_->conn()->query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM uploads WHERE status = ?", {status});
    return n ? *n : -1;
  }

  TrayStats collect() {
    return collect_metrics_async(
        {.pool_wait = 2s, .ask_pool = actors::pool_metrics_through(registry_)});
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  actors::ManagerCell manager_;
  actors::RegistryCell registry_;
  // Declared last and so destroyed first, before the registry: TearDown has to end the actors
  // while this is still open.
  std::optional<test::UserDb> db_;
};

// The pause is set before the actors start, so no worker can claim a row in between. The gate then
// keeps each PUT open after the resume; without it three small files could be done before a
// snapshot caught one running.
TEST_F(TrayPoolMetrics, PausedNothingIsClaimedResumedThePoolReportsTheUploads) {
  UPLOADS_PAUSED.store(true);
  fake_.add_fault(fake::Fault("PUT /storage/*").gate("storage").always());
  start_actors();

  // Many idle passes of every worker: still nothing claimed or sent.
  EXPECT_TRUE(test::eventually([&] { return collect().workers >= 2; }));
  runtime::sleep_plain(300ms);
  EXPECT_EQ(count("pending"), kFiles);
  EXPECT_TRUE(fake_.requests().empty());
  const auto paused = collect();
  EXPECT_EQ(paused.total_in_queue, kFiles);
  EXPECT_EQ(paused.pending_count, kFiles);
  EXPECT_EQ(paused.active_now, 0u);

  resume_uploads();
  ASSERT_TRUE(fake_.wait_for_requests("PUT /storage/*", 1, 10s));
  TrayStats running;
  EXPECT_TRUE(test::eventually([&] {
    running = collect();
    return running.active_now > 0;
  }));
  // The queue total still counts the rows being uploaded, so it stays at 3 while some are active.
  EXPECT_EQ(running.total_in_queue, kFiles);
  EXPECT_GE(running.workers, 2u);
  EXPECT_LE(running.active_now, running.workers);
  EXPECT_EQ(running.max_workers_by_throughput, 100u);
  EXPECT_EQ(running.throttle_factor, 1.0);
  EXPECT_EQ(stats_json(running, false)["active_now"], running.active_now);

  fake_.release_gate("storage");
  TrayStats done;
  EXPECT_TRUE(test::eventually(
      [&] {
        // The sent count and the queue total come from different places: wait for both.
        done = collect();
        return done.total_sent == kFiles && done.total_in_queue == 0;
      },
      20s));
  EXPECT_EQ(count("done"), kFiles);
  EXPECT_EQ(done.total_in_queue, 0);
  EXPECT_EQ(done.total_bytes, kFiles * kFileSize);
  // resume_uploads stores the switch in a background task, which must finish before the database
  // closes.
  EXPECT_TRUE(test::spawned_tasks_done());
}

}  // namespace
}  // namespace tovrel::modules::tray
