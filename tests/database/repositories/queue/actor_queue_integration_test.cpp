/*
 * Checks the worker side of the upload queue against a database: claiming pending rows, completing
 * them, requeueing failures and cancelling what a target still has open. A test seeds rows, calls
 * the repository function and reads the tables back, so both the returned value and the stored
 * state count. A claim moves rows from pending to uploading and holds their ids in held_uploads
 * until they are released. That set, the global pool and the name cache are shared between tests.
 * Where a callback is passed, it receives the retry waits, which lets tests count attempts or free
 * a lock halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "support/database/pool_slot.hpp"
#include "support/log_capture.hpp"

namespace tovrel::database::repositories::queue {
namespace {

using std::chrono::milliseconds;

// The state_of strings compared in these tests read status|progress|retries|retryable_error|error,
// with - for a missing error.
class ActorQueueTest : public test::QueueTest {
 protected:
  // Returns the ids in claim order. ASSERT macros need a void function, so a failed claim is
  // reported through EXPECT and yields an empty list.
  std::vector<std::string> claimed_ids(std::size_t limit) {
    auto rows = claim_pending_uploads_batch(limit, recorder());
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
    std::vector<std::string> out;
    for (const auto& p : rows.value_or(std::vector<PendingUpload>{})) out.push_back(p.id);
    return out;
  }
};

// ---- claim ----

TEST_F(ActorQueueTest, ClaimTakesTheOldestPendingRows) {
  // Four rows are pending and the limit is 3, so the newest, late, must stay behind. second and
  // tie share updated_at 10:00:03, and created_at decides: 10:00:02 for tie comes before 10:00:09
  // for second, although second was inserted first.
  seed({.id = "late", .updated_at = "'2025-01-01 10:00:05'"});
  seed({.id = "first", .retries = 2, .error = "old", .updated_at = "'2025-01-01 10:00:01'"});
  seed({.id = "second",
        .updated_at = "'2025-01-01 10:00:03'",
        .created_at = "'2025-01-01 10:00:09'"});
  seed({.id = "tie", .updated_at = "'2025-01-01 10:00:03'", .created_at = "'2025-01-01 10:00:02'"});
  // These two rows are older than the pending ones, so a claim that did not filter on status would
  // take them first.
  seed({.id = "retrying", .status = "retrying", .updated_at = "'2000-01-01 00:00:00'"});
  seed({.id = "preparing", .status = "preparing", .updated_at = "'2000-01-01 00:00:00'"});

  auto rows = claim_pending_uploads_batch(3, recorder());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "first");
  EXPECT_EQ((*rows)[1].id, "tie");
  EXPECT_EQ((*rows)[2].id, "second");
  // The returned job carries the retries count from before the claim, 2, while the stored row
  // already shows 3. The claim leaves the old error text in place.
  EXPECT_EQ((*rows)[0].retries, 2);
  EXPECT_EQ(state_of("first"), "uploading|0|3|1|old");
  // The bound of 2025-01-02 lies after the seeded dates, so an updated_at that the claim left
  // alone would fail here.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE id = 'first' AND "
                                 "upload_started_at = updated_at AND updated_at > '2025-01-02'"),
            1);
  for (const char* id : {"late", "retrying", "preparing"}) {
    EXPECT_NE(status_of(id), "uploading") << id;
  }
  EXPECT_TRUE(held_uploads::is_held("first"));
  EXPECT_FALSE(held_uploads::is_held("late"));
}

TEST_F(ActorQueueTest, ClaimFillsEveryFieldOfTheJob) {
  const std::int64_t file = seed_file("IMG.mov", "video");
  exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t2', '/fotos', 'active')");
  // Target t2 is an evento, which tells a type read from the target apart from the album that the
  // orphan row falls back to.
  seed({.id = "full",
        .target_id = "t2",
        .file_size = 5000,
        .file_id = file,
        .folder_id = 77,
        .media_type = "video",
        .retries = 1,
        .file_name = "IMG.mov"});
  exec(
      "UPDATE uploads SET file_mime = 'video/quicktime', checksum = 'abc', file_extension = 'mov', "
      "discovered_at = '2025-01-01 09:00:00', monitoring_id = 1 WHERE id = 'full'");
  // The 2030 date places the orphan behind full, which fixes the indexes used below.
  seed_orphan("orphan", "2030-01-01");
  auto rows = claim_pending_uploads_batch(5, recorder());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  const PendingUpload expected{.id = "full",
                               .target_id = "t2",
                               .target_type = "evento",
                               .file_id = file,
                               .file_path = "/fotos/IMG.mov",
                               .file_name = "IMG.mov",
                               .file_size = 5000,
                               .folder_id = 77,
                               .media_type = "video",
                               .file_mime = "video/quicktime",
                               .retries = 1,
                               .checksum = "abc",
                               .file_extension = "mov",
                               .discovered_at = "2025-01-01 09:00:00",
                               .monitoring_id = 1};
  EXPECT_EQ((*rows)[0], expected);
  EXPECT_EQ((*rows)[1].target_type, "album");
  EXPECT_FALSE((*rows)[1].file_id.has_value());
}

TEST_F(ActorQueueTest, ClaimWithoutWorkOrLimit) {
  test::LogCapture logs;
  EXPECT_TRUE(claimed_ids(10).empty());
  EXPECT_TRUE(logs->matching("[Database]").empty());
  seed({.id = "p"});
  db.reset();  // no pool: a limit of 0 still answers at once
  auto none = claim_pending_uploads_batch(0, recorder());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(claim_pending_uploads_batch(1, recorder()).error(),
            "Database não inicializado. Faça login primeiro.");
}

TEST_F(ActorQueueTest, ClaimSkipsHeldRows) {
  seed({.id = "a", .updated_at = "'2025-01-01 10:00:00'"});
  seed({.id = "b", .updated_at = "'2025-01-01 10:00:01'"});
  const std::vector<std::string> held = {"a"};
  held_uploads::hold(held);
  EXPECT_EQ(claimed_ids(5), std::vector<std::string>{"b"});
  EXPECT_EQ(status_of("a"), "pending");
  // Releasing is enough to make a claimable again, since skipping left it pending. b does not come
  // back because the first claim moved it to uploading.
  held_uploads::release("a");
  EXPECT_EQ(claimed_ids(5), std::vector<std::string>{"a"});
}

TEST_F(ActorQueueTest, UnreadableRowFailsTheClaimAndMarksNothing) {
  seed({.id = "ok", .updated_at = "'2025-01-01 10:00:00'"});
  seed({.id = "bad", .updated_at = "'2025-01-01 10:00:01'"});
  // SQLite stores this text in the numeric column as it is, so the failure appears when the claim
  // reads the value as an integer.
  exec("UPDATE uploads SET file_size = 'big' WHERE id = 'bad'");
  test::LogCapture logs;
  auto rows = claim_pending_uploads_batch(5, recorder());
  ASSERT_FALSE(rows.has_value());
  EXPECT_TRUE(rows.error().starts_with("Erro ao coletar uploads: Invalid column type"))
      << rows.error();
  EXPECT_EQ(logs->matching("[Database] - erro ao coletar resultados: ").size(), 1u);
  // ok was readable and sorts first, yet it stays pending: one bad row fails the whole batch.
  // There are no waits, as this error is not treated as a passing lock, and no id remains held.
  EXPECT_EQ(status_of("ok"), "pending");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(held_uploads::count(), 0u);
}

TEST_F(ActorQueueTest, ClaimRetriesALockedDatabaseFromTheStart) {
  // SQLite's own busy timeout would otherwise delay each attempt. Without it a locked attempt
  // fails at once and the retry loop takes over.
  reopen_without_busy_wait("claim-locked");
  seed({.id = "p"});
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<milliseconds> seen;
  // The callback runs between attempts. Attempt 1 fails and waits 25 ms, attempt 2 fails and waits
  // 67 ms, and during that second wait the lock is freed, so attempt 3 succeeds. A failing ASSERT
  // in here leaves just the lambda, not the test.
  auto rows = claim_pending_uploads_batch(3, [&](milliseconds d) {
    seen.push_back(d);
    if (seen.size() == 2) {
      ASSERT_TRUE(holder->execute_batch("COMMIT"));
    }
  });
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(25), milliseconds(67)}));

  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  seen.clear();
  // Nobody frees the lock this time: four waits mean five attempts before the claim gives up.
  auto stuck = claim_pending_uploads_batch(3, [&](milliseconds d) { seen.push_back(d); });
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), "Erro ao iniciar transação de claim: database is locked");
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(ActorQueueTest, ClaimOnAGivenPoolIgnoresTheGlobalOne) {
  seed({.id = "p"});
  // The handle is taken before the global slot is emptied. A claim that still looked in the slot
  // would find no pool and fail.
  const PoolHandle pool = db->pool();
  (void)take_global_pool();
  auto rows = claim_pending_uploads_batch(pool, 2, recorder());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, "p");
}

// ---- completion ----

class CompletionTest : public ActorQueueTest {
 protected:
  // The base SetUp must run first, since these inserts need its database and target t1. Remote id
  // 20 is both folder a's video id and folder b's photo id, so an id alone does not name a folder;
  // the media kind has to be part of the lookup.
  void SetUp() override {
    ActorQueueTest::SetUp();
    exec("INSERT INTO target_metrics (target_id, total_fotos, total_videos) VALUES ('t1', 0, 0)");
    exec(
        "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video) "
        "VALUES ('t1', 'a', 'a', 10, 20), ('t1', 'b', 'b', 20, 30)");
  }

  // total_fotos|total_videos, then quantidade_fotos/quantidade_videos of folders a and b.
  std::string counters() {
    // The totals are read without a target filter, which works while target_metrics holds a single
    // row. The inner ORDER BY puts folder a before b.
    return scalar<std::string>("SELECT total_fotos || '|' || total_videos FROM target_metrics") +
           " " +
           scalar<std::string>(
               "SELECT group_concat(quantidade_fotos || '/' || quantidade_videos, "
               "' ') FROM (SELECT * FROM target_folders ORDER BY local_path)");
  }

  std::string midia(const std::string& name) {
    // In SQL, joining NULL with || makes the whole string NULL, hence the COALESCE around the
    // nullable columns.
    return scalar<std::string>(
        "SELECT COALESCE(remote_id, 'NULL') || '|' || folder_id || '|' || COALESCE(media_type, "
        "'NULL') FROM target_midias WHERE file_name = ?",
        {name});
  }
};

TEST_F(CompletionTest, CountsAndCachesByMediaKind) {
  struct Case {
    std::string id;
    std::optional<std::string> file_media;  // absent: no files row
    std::optional<std::string> row_media;
    std::optional<std::int64_t> folder;
    std::int64_t remote_id;
    std::string counters;
    std::string midia;
  };
  // Counters add up from case to case, so the order matters. photo in folder 20 raises b's photos.
  // video has a files row that beats the upload row's photo, so the same 20 raises a's videos.
  // nulltype has no kind and counts as a photo in folder 10. rowvideo falls back to the upload
  // row; without a folder it is cached under 0, and its remote id 0 is cached as NULL. other
  // matches no folder, so just total_fotos moves, from 2 to 3.
  const Case cases[] = {
      {"photo", "photo", "photo", 20, 501, "1|0 0/0 1/0", "501|20|photo"},
      {"video", "video", "photo", 20, 502, "1|1 0/1 1/0", "502|20|video"},
      {"nulltype", std::nullopt, std::nullopt, 10, 503, "2|1 1/1 1/0", "503|10|photo"},
      {"rowvideo", std::nullopt, "video", std::nullopt, 0, "2|2 1/1 1/0", "NULL|0|video"},
      {"other", "other", "photo", 999, 504, "3|2 1/1 1/0", ""},
  };
  for (const auto& c : cases) {
    // The file row's name wins over the upload row's own.
    std::optional<std::int64_t> file;
    if (c.file_media) file = seed_file(c.id + ".dat", *c.file_media);
    seed({.id = c.id,
          .status = "uploading",
          .file_id = file,
          .folder_id = c.folder,
          .media_type = c.row_media,
          .file_name = c.id + ".row"});
    auto done = mark_upload_completed(c.id, c.remote_id, recorder());
    ASSERT_TRUE(done.has_value()) << c.id << ": " << done.error();
    EXPECT_EQ(counters(), c.counters) << c.id;
    if (!c.midia.empty()) {
      EXPECT_EQ(midia(c.id + (file ? ".dat" : ".row")), c.midia) << c.id;
    }
    // The uploads row keeps a remote id of 0 as a number, unlike the cache row, where it becomes
    // NULL.
    EXPECT_EQ(scalar<std::string>("SELECT status || '|' || progress || '|' || remote_id || '|' || "
                                  "(uploaded_at IS NOT NULL) FROM uploads WHERE id = ?",
                                  {c.id}),
              "done|100|" + std::to_string(c.remote_id) + "|1");
  }
  // "other" counts as a photo; the cache table refuses the type and the completion still commits.
  EXPECT_EQ(
      scalar<std::int64_t>("SELECT COUNT(*) FROM target_midias WHERE file_name LIKE 'other%'"), 0);
}

TEST_F(CompletionTest, KeepsTimesAndCachedNamesAndFinishesCancelledRows) {
  // Completion does not depend on the row being in uploading: a cancelled row also ends as done,
  // and its updated_at stays untouched.
  seed({.id = "c", .status = "cancelled", .folder_id = 10, .updated_at = "'2025-01-01 10:00:00'"});
  // The name is already cached with remote id 7. Completing with 900 must neither replace that id
  // nor refresh synced_at.
  exec(
      "INSERT INTO target_midias (target_id, file_name, folder_id, remote_id, media_type, "
      "synced_at) VALUES ('t1', 'c.jpg', 10, 7, 'photo', '2024-01-01 00:00:00')");
  test::LogCapture logs;
  ASSERT_TRUE(mark_upload_completed("c", 900, recorder()).has_value());
  EXPECT_EQ(status_of("c"), "done");
  EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM uploads WHERE id = 'c'"),
            "2025-01-01 10:00:00");
  EXPECT_EQ(scalar<std::string>("SELECT remote_id || '|' || synced_at FROM target_midias"),
            "7|2024-01-01 00:00:00");
  EXPECT_TRUE(logs->matching("não encontrado").empty());
}

TEST_F(CompletionTest, MissingCountersAreLoggedAndSkipped) {
  // Both counters miss here: the metrics row is gone, and 4242 matches no folder. Each miss gives
  // one log entry and neither stops the commit.
  exec("DELETE FROM target_metrics");
  seed({.id = "m", .status = "uploading", .folder_id = 4242});
  test::LogCapture logs;
  ASSERT_TRUE(mark_upload_completed("m", 1, recorder()).has_value());
  EXPECT_EQ(
      logs->matching("⚠️ [Database] - target_metrics não encontrado ao incrementar contador")
          .size(),
      1u);
  const auto folder = logs->matching(
      "[Database] - target_folders não encontrado ao incrementar contador (folder pode ter sido "
      "deletado)");
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(telemetry::value_text(folder[0].find("folder_id")->value), "4242");
  EXPECT_EQ(status_of("m"), "done");
}

TEST_F(CompletionTest, UnknownUploadFailsWithoutWriting) {
  const auto r = mark_upload_completed("nope", 1, recorder());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "buscar dados do upload nope: Query returned no rows");
  EXPECT_TRUE(waits.empty());
}

TEST_F(CompletionTest, CacheIsDroppedOnlyAfterACommit) {
  exec(
      "INSERT INTO target_midias (target_id, file_name, folder_id, media_type) "
      "VALUES ('t1', 'known.jpg', 0, 'photo')");
  auto& cache = target_midias_cache::CACHE;
  // Looks up a name, which loads the list for t1, then checks that the list is present. An absent
  // folder is cached under key 0.
  const auto prime = [&] {
    ASSERT_TRUE(target_midias_cache::contains("t1", std::nullopt, "known.jpg").value());
    ASSERT_NE(cache.cached("t1", 0), nullptr);
  };
  prime();
  seed({.id = "ok", .status = "uploading"});
  ASSERT_TRUE(mark_upload_completed("ok", 5, recorder()).has_value());
  EXPECT_EQ(cache.cached("t1", 0), nullptr);

  // A write that keeps failing after its first statement leaves the row and the cache as they were.
  prime();
  seed({.id = "locked", .status = "uploading"});
  // The trigger raises the text of a lock error partway through the transaction. That text is
  // enough to set off the retries: four waits, so five attempts, and then the error comes back.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON target_metrics "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  const auto r = mark_upload_completed("locked", 6, recorder());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "incrementar total_fotos para target t1: database is locked");
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_EQ(status_of("locked"), "uploading");
  // The 1 comes from ok. Nothing of the failed attempts was kept, so the cached list still matches
  // the table and may stay.
  EXPECT_EQ(scalar<std::int64_t>("SELECT total_fotos FROM target_metrics"), 1);
  EXPECT_NE(cache.cached("t1", 0), nullptr);
  // The cache outlives the test, so the primed list is dropped to keep known.jpg out of later
  // tests.
  cache.invalidate("t1");
}

// ---- requeue and cancel ----

TEST_F(ActorQueueTest, RequeueMovesRetryableFailuresBelowTheLimit) {
  // The limit is exclusive: with a limit of 5, r4 with 4 retries moves and r5 with 5 stays. final
  // is below the limit but marked not retryable, and cancelled has the wrong status.
  seed({.id = "r4", .status = "failed", .retries = 4, .error = "timeout"});
  seed({.id = "r5", .status = "failed", .retries = 5});
  seed({.id = "final", .status = "failed", .retries = 0, .retryable_error = 0});
  seed({.id = "cancelled", .status = "cancelled", .retries = 0});
  seed({.id = "other", .status = "failed", .target_id = "t2", .retries = 1});
  test::LogCapture logs;
  EXPECT_EQ(requeue_failed_uploads_by_target("t1", 5, recorder()).value(), 1u);
  // Requeueing keeps the retry count, so an upload that goes on failing still reaches the limit in
  // the end.
  EXPECT_EQ(state_of("r4"), "pending|0|4|1|timeout");
  for (const char* id : {"r5", "final", "other"}) EXPECT_EQ(status_of(id), "failed") << id;
  EXPECT_EQ(status_of("cancelled"), "cancelled");
  const auto info =
      logs->matching("[Database] - 1 upload(s) falhado(s) reenfileirado(s) para retry");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(telemetry::value_text(info[0].find("affected")->value), "1");

  logs->clear();
  // Without a target the call covers all of them. r4 is already pending, which leaves other as the
  // single match. The next call finds nothing and logs nothing, so the message count stays at 1.
  EXPECT_EQ(requeue_failed_uploads_by_target(std::nullopt, 5, recorder()).value(), 1u);
  EXPECT_EQ(status_of("other"), "pending");
  EXPECT_EQ(requeue_failed_uploads_by_target(std::nullopt, 5, recorder()).value(), 0u);
  EXPECT_EQ(logs->matching("reenfileirado").size(), 1u);
}

TEST_F(ActorQueueTest, RequeueUsesThePartialIndexes) {
  // Joins the plan steps into one string. Column 3 of EXPLAIN QUERY PLAN is the detail text, where
  // SQLite names the index it picked.
  const auto plan = [&](std::string_view sql, const database::Params& params) {
    auto conn = db->conn();
    auto details = conn->query_map<std::string>("EXPLAIN QUERY PLAN " + std::string(sql), params,
                                                [](const Row& r) { return r.get<std::string>(3); });
    EXPECT_TRUE(details.has_value());
    std::string out;
    for (const auto& d : details.value_or(std::vector<std::string>{})) out += d + "\n";
    return out;
  };
  // The statements requeue_failed_uploads_by_target runs, with the values it binds.
  EXPECT_NE(plan(statements::kRequeueTarget, {"t1", 5}).find("idx_uploads_target_failed_retryable"),
            std::string::npos);
  EXPECT_NE(plan(statements::kRequeueAll, {5}).find("idx_uploads_failed_retryable"),
            std::string::npos);
}

TEST_F(ActorQueueTest, CancelTakesTheTargetsOpenUploads) {
  const char* statuses[] = {"pending", "preparing", "uploading", "retrying", "done", "failed"};
  for (const char* s : statuses) seed({.id = s, .status = s, .file_size = 7});
  seed({.id = "elsewhere", .target_id = "t2"});
  auto cancelled = cancel_pending_uploads_for_target(db->pool(), "t1",
                                                     "Pasta monitorada não existe: /f", recorder());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  std::vector<std::string> names;
  for (const auto& c : *cancelled) {
    EXPECT_EQ(c.file_size, 7);
    EXPECT_EQ(c.file_path, "/fotos/" + c.file_name);
    names.push_back(c.file_name);
  }
  // The claim order is not checked for cancelled uploads, so the names are sorted before
  // comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pending.jpg", "preparing.jpg", "retrying.jpg",
                                             "uploading.jpg"}));
  for (const char* s : {"pending", "preparing", "uploading", "retrying"}) {
    EXPECT_EQ(state_of(s), "cancelled|0|0|1|Pasta monitorada não existe: /f");
  }
  EXPECT_EQ(status_of("done"), "done");
  EXPECT_EQ(status_of("failed"), "failed");
  EXPECT_EQ(status_of("elsewhere"), "pending");
  // The first call left nothing open, so a repeat gives an empty list rather than an error and
  // does not overwrite the stored reason.
  EXPECT_TRUE(cancel_pending_uploads_for_target(db->pool(), "t1", "again", recorder())->empty());
}

// ---- many workers ----

TEST_F(ActorQueueTest, ConcurrentClaimsTakeEachRowOnce) {
  constexpr int kRows = 120;
  constexpr int kWorkers = 8;
  std::atomic<bool> produced{false};
  std::mutex mutex;
  std::map<std::string, int> claims;
  std::vector<std::string> failures;

  // Inserts while the workers are already claiming. produced is set even when inserts fail, as
  // otherwise the workers would never leave their loop.
  std::thread producer([&] {
    auto conn = db->conn();
    for (int i = 0; i < kRows; ++i) {
      auto r = conn->execute(
          "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
          "status) VALUES (?, 't1', ?, ?, 10, 'pending')",
          {"c" + std::to_string(i), "c.jpg", "/c.jpg"});
      if (!r) {
        std::lock_guard lock(mutex);
        failures.push_back(r.error().text());
      }
    }
    produced = true;
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        // This must be read before the claim. If it was already true, an empty claim proves that
        // no row is still to come. Read afterwards, the producer could insert its last rows
        // between the empty claim and the load, and the worker would leave without them.
        const bool last_round = produced.load();
        auto rows = claim_pending_uploads_batch(7);
        if (!rows) {
          std::lock_guard lock(mutex);
          failures.push_back(rows.error());
          return;
        }
        for (const auto& p : *rows) {
          {
            std::lock_guard lock(mutex);
            ++claims[p.id];
          }
          if (auto done = mark_upload_completed(p.id, 1); !done) {
            std::lock_guard lock(mutex);
            failures.push_back(done.error());
          }
          // The release comes after completion, when the row is no longer pending and cannot be
          // claimed again. It also runs when completion failed, so no id stays held.
          held_uploads::release(p.id);
        }
        if (rows->empty() && last_round) return;
      }
    });
  }
  producer.join();
  for (auto& t : workers) t.join();

  // The message is evaluated just when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // 120 distinct ids, counted once each, rule out both lost and doubly claimed rows. retries = 1
  // confirms it from the database side, since a claim adds one.
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kRows));
  for (const auto& [id, n] : claims) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(
      scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'done' AND retries = 1"),
      kRows);
  EXPECT_EQ(held_uploads::count(), 0u);
}

}  // namespace
}  // namespace tovrel::database::repositories::queue
