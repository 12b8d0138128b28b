/*
 * Runs sync_media_parallel against a user database with listers that return made-up file names,
 * and checks what is stored, logged and reported as progress. One test uses twenty folder pairs to
 * measure how many are listed at once and to show that a pair that throws or fails partly doesn't
 * stop the others. The other covers a target whose rows can't be stored, and an empty list of
 * pairs.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "actors/monitoring/sync_actor/media.hpp"
#include "database/repositories/targets.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::monitoring::sync_actor {
namespace {

using namespace std::chrono_literals;

// Holds each photo listing until eight run together (or a short while has passed), so the
// most pairs the step lets list at once shows up.
class GatedLister {
 public:
  NameList operator()(http::targets::MediaKind kind, std::optional<std::int64_t> id) {
    if (kind == http::targets::MediaKind::Video) {
      // Only the video side of pair 5 fails, and by a returned error, so its two photos still
      // count.
      if (id == 5) return std::unexpected(std::string("vídeos indisponíveis"));
      return std::vector<std::string>{fmt::format("v{}.mp4", id.value_or(0))};
    }
    {
      std::unique_lock lock(mutex_);
      ++active_;
      // The peak is recorded before the wait, so it holds even when the wait ends by timeout.
      most_ = std::max(most_, active_);
      changed_.notify_all();
      // The time limit is needed: the last pairs may never number eight, and a waiter that wakes
      // after others have left sees active_ below eight again and goes back to waiting.
      changed_.wait_for(lock, 300ms, [&] { return active_ >= static_cast<int>(kPairsInFlight); });
      --active_;
    }
    // Thrown after the lock is released and active_ is lowered, so the aborted pair doesn't
    // inflate the count for the rest.
    if (id == 3) throw std::runtime_error("falhou no meio");
    return std::vector<std::string>{fmt::format("p{}.jpg", id.value_or(0)), "comum.jpg"};
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  int most_ = 0;
};

class MediaStepTest : public test::UserDbTest {};

TEST_F(MediaStepTest, EightPairsAtATimeEachStoredAsItEnds) {
  ASSERT_TRUE(database::repositories::ensure_target_exists("t", "album", "T", {}).has_value());
  std::vector<FolderPair> pairs{FolderPair{}};
  for (std::int64_t id = 1; id < 20; ++id) pairs.push_back({id, id});
  auto lister = std::make_shared<GatedLister>();
  auto app = std::make_shared<platform::RecordingAppHandle>();
  test::LogCapture logs;

  // The lister is held through a shared pointer because its mutex makes it impossible to copy; the
  // test also reads most() from the same object afterwards.
  const auto stored = sync_media_parallel(
      app, "t", "album", pairs, pairs.size(),
      {.lister = [lister](http::targets::MediaKind k, std::optional<std::int64_t> id) {
        return (*lister)(k, id);
      }});

  EXPECT_EQ(lister->most(), static_cast<int>(kPairsInFlight));
  // 20 pairs of 2 photos and 1 video, less pair 3 (aborted) and the video of pair 5.
  EXPECT_EQ(stored, 19u * 3 - 1);
  // The table agrees with the returned count, 56. Since comum.jpg is listed by every pair, this
  // also shows that the same name in different folders gives separate rows.
  EXPECT_EQ(db->texts("SELECT CAST(COUNT(*) AS TEXT) FROM target_midias"),
            std::vector<std::string>{std::to_string(19 * 3 - 1)});

  const auto aborted = logs->matching("[SyncActor] - tarefa de fetch de pasta abortou");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(telemetry::value_text(aborted[0].find("error")->value), "falhou no meio");
  const auto no_videos = logs->matching("[SyncActor] - erro ao buscar vídeos da pasta");
  ASSERT_EQ(no_videos.size(), 1u);
  EXPECT_EQ(telemetry::value_text(no_videos[0].find("video_folder_id")->value), "Some(5)");

  // The aborted pair still reports progress: 20 events for 20 pairs, with the last one carrying
  // the final total.
  const auto events = app->events_named("monitoring-progress");
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.back().payload["message"], "Sincronizando mídias remotas (20/20 pastas)");
  EXPECT_EQ(events.back().payload["midias_synced"], stored);
}

TEST_F(MediaStepTest, AFailedStoreCountsNothingAndNoPairsListNothing) {
  // No targets row: the store is refused.
  test::LogCapture logs;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  const auto lister = [](http::targets::MediaKind kind, std::optional<std::int64_t>) -> NameList {
    return std::vector<std::string>{kind == http::targets::MediaKind::Photo ? "a.jpg" : "b.mp4"};
  };
  EXPECT_EQ(sync_media_parallel(app, "ghost", "album", {FolderPair{}}, 1, {.lister = lister}), 0u);
  // Photos and videos are stored separately, so the refusal of one doesn't keep the other from
  // being tried and logged.
  EXPECT_EQ(logs->matching("[SyncActor] - erro ao inserir fotos da pasta no cache").size(), 1u);
  EXPECT_EQ(logs->matching("[SyncActor] - erro ao inserir vídeos da pasta no cache").size(), 1u);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].payload["message"], "Sincronizando mídias remotas (1/1 pastas)");

  // The event count stays at 1 from the call above: with no pairs, no progress is sent.
  EXPECT_EQ(sync_media_parallel(app, "ghost", "album", {}, 0, {.lister = lister}), 0u);
  EXPECT_EQ(app->events().size(), 1u);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::sync_actor
