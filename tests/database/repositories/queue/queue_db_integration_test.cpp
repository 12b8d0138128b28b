/*
 * Exercises listing, inserting, changing status, counting and clearing on the upload queue. Most
 * calls go through a new queue object over the same pool, so what one call leaves for the next is
 * found in the tables. Two kinds of status write run through the tests: progress writes, which
 * change rows in uploading alone and succeed without effect elsewhere, and final writes, which
 * replace the status, with a variant that spares cancelled rows. The tests for a locked database
 * hold the write lock from a second connection and watch the waits handed to a callback.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "support/log_capture.hpp"

namespace tovrel::database::repositories::queue {
namespace {

using std::chrono::milliseconds;

class QueueDbTest : public test::QueueTest {
 protected:
  QueueDb queue() { return QueueDb(db->pool(), recorder()); }

  // Builds an item without storing it; the insert succeeds if the target exists and the id is new.
  // The target name and type are filler, since reading takes both from the target. id is set
  // before file_name and file_path, which are derived from it.
  static QueueItem item(std::string id, std::string target = "t1") {
    QueueItem q;
    q.id = std::move(id);
    q.target_id = std::move(target);
    q.target_name = "ignored";
    q.target_type = "ignored";
    q.file_name = q.id + ".jpg";
    q.file_path = "/m/" + q.file_name;
    q.file_size = 42;
    q.status = "pending";
    return q;
  }

  // Keeps the order of the result, so comparing the list checks filtering and sorting together. A
  // failed query is reported and gives an empty list.
  std::vector<std::string> ids(const QueueItemsQuery& query) {
    auto items = queue().get_items(query);
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().message());
    std::vector<std::string> out;
    for (const auto& i : items.value_or(std::vector<QueueItem>{})) out.push_back(i.id);
    return out;
  }
};

TEST_F(QueueDbTest, GetItemsFiltersAndOrders) {
  const char* statuses[] = {"done",      "preparing", "failed",  "pending",
                            "cancelled", "uploading", "retrying"};
  int n = 0;
  for (const char* status : statuses) {
    for (int k = 0; k < 2; ++k, ++n) {
      test::UploadSeed s{.id = std::string(status) + std::to_string(k), .status = status};
      s.target_id = k == 0 ? "t1" : "t2";
      // n runs from 0 to 13, giving file sizes from 100 down to 87 without repeats. Suffix 0 goes
      // to t1 with the earlier discovery date, suffix 1 to t2 with the later one.
      s.file_size = 100 - n;
      seed(s);
      exec("UPDATE uploads SET discovered_at = ?, progress = ? WHERE id = ?",
           {std::string("2025-01-0") + std::to_string(k + 1), n, s.id});
    }
  }
  struct Case {
    QueueItemsQuery query;
    std::vector<std::string> expected;
  };
  // Without order_by, rows are grouped by status, pending first and preparing last, as the empty
  // query shows. In a comma list a blank after the comma and an empty last entry are tolerated,
  // but a lone value with a leading blank matches nothing. For file_size, failed1 has 95, failed0
  // 96, done1 99 and done0 100. Offset 1 with limit 3 drops pending0 and takes the next three.
  const Case cases[] = {
      {{.status = "pending, failed"}, {"pending0", "pending1", "failed0", "failed1"}},
      {{.status = "pending,"}, {"pending0", "pending1"}},
      {{.status = " pending"}, {}},
      {{.target_id = "t2", .status = "done,preparing"}, {"done1", "preparing1"}},
      {{.search = "ing1"}, {"pending1", "uploading1", "retrying1", "preparing1"}},
      {{.status = "pending", .order_by = "created_at", .order_dir = "DESC"},
       {"pending1", "pending0"}},
      {{.status = "pending", .order_dir = "desc"}, {"pending0", "pending1"}},
      {{.status = "failed,done", .order_by = "file_size"},
       {"failed1", "failed0", "done1", "done0"}},
      {{.limit = 3, .offset = 1}, {"pending1", "uploading0", "uploading1"}},
      {{},
       {"pending0", "pending1", "uploading0", "uploading1", "retrying0", "retrying1", "failed0",
        "failed1", "cancelled0", "cancelled1", "done0", "done1", "preparing0", "preparing1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query.status.value_or("");
}

TEST_F(QueueDbTest, ItemsCarryTheTargetOrItsFallback) {
  seed({.id = "ev", .target_id = "t2"});
  seed_orphan("orphan", "2030-01-01");
  // Sorting by file_name puts ev before orphan, which fixes the indexes below. ev takes name and
  // type from target t2, while orphan gets the fixed replacements.
  auto items = queue().get_items({.order_by = "file_name"});
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].target_name, "Casamento");
  EXPECT_EQ((*items)[0].target_type, "evento");
  EXPECT_EQ((*items)[1].target_name, "Álbum");
  EXPECT_EQ((*items)[1].target_type, "album");
}

TEST_F(QueueDbTest, AddItemStoresTheRecordOnce) {
  QueueItem q = item("m1");
  q.folder_id = 7;
  q.error = "old";
  q.media_type = "photo";
  q.file_id = 99;       // not stored
  q.monitoring_id = 3;  // not stored
  ASSERT_TRUE(queue().add_item(q).has_value());
  auto stored = queue().get_items();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 1u);
  // The round trip keeps folder and error, replaces the filler name and type with those of t1, and
  // loses file_id and monitoring_id.
  QueueItem expected = q;
  expected.target_name = "Formatura";
  expected.target_type = "album";
  expected.file_id.reset();
  expected.monitoring_id.reset();
  EXPECT_EQ(stored->front(), expected);

  test::LogCapture logs;
  // A single insert reports a repeated id as an error, whereas the batch insert skips it with a
  // warning.
  const auto again = queue().add_item(q);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Erro ao inserir item: UNIQUE constraint failed: uploads.id");
  EXPECT_EQ(logs->matching("[Database] - deu erro ao inserir item na fila").size(), 1u);
  EXPECT_EQ(queue().add_item(item("m2", "nope")).error(),
            "Erro ao inserir item: FOREIGN KEY constraint failed");
}

TEST_F(QueueDbTest, BatchSkipsExistingAndInvalidItemsWithAWarningEach) {
  ASSERT_TRUE(queue().add_item(item("b1")).has_value());
  QueueItem bad = item("b3");
  bad.progress = 101;
  QueueItem fresh = item("b2");
  fresh.error = "not stored by the batch";
  // b1 is already stored, b2 is new, and b3 breaks the progress check with 101. The result is
  // still 3, because skipped items count as processed, while the table grows by one row to 2.
  const std::vector<QueueItem> batch = {item("b1"), fresh, bad};
  test::LogCapture logs;
  auto processed = queue().add_items_batch(batch);
  ASSERT_TRUE(processed.has_value()) << processed.error();
  EXPECT_EQ(*processed, 3u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 2);
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(error, '-') FROM uploads WHERE id = 'b2'"), "-");
  const auto warned = logs->matching("item ignorado no batch");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("item_id")->value), "b1");
  EXPECT_EQ(telemetry::value_text(warned[1].find("item_id")->value), "b3");

  // An unknown target is not skipped like a duplicate. It fails the whole batch, and c1, which is
  // valid and comes first, is not kept either.
  const std::vector<QueueItem> orphan = {item("c1"), item("c2", "nope")};
  auto failed = queue().add_items_batch(orphan);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Erro ao inserir item: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE id LIKE 'c%'"), 0);
}

TEST_F(QueueDbTest, StatusWritesByStartStatus) {
  struct Case {
    std::string start;
    std::string status;
    std::int64_t progress;
    std::optional<std::string> error;
    std::string expected;  // state_of after the write
  };
  // Expected strings read status|progress|retries|retryable_error|error, with - for no error. A
  // write that lands replaces the error, even with nothing, so old survives only where the write
  // was ignored. TargetNotFound clears the retryable flag when the new status is failed, but not
  // when it is cancelled.
  const Case cases[] = {
      // Progress writes land only on a row in 'uploading'.
      {"uploading", "uploading", 40, std::nullopt, "uploading|40|0|1|-"},
      {"pending", "uploading", 40, std::nullopt, "pending|0|0|1|old"},
      {"preparing", "uploading", 40, std::nullopt, "preparing|0|0|1|old"},
      {"retrying", "uploading", 40, std::nullopt, "retrying|0|0|1|old"},
      {"done", "uploading", 40, std::nullopt, "done|0|0|1|old"},
      {"failed", "uploading", 40, std::nullopt, "failed|0|0|1|old"},
      {"cancelled", "uploading", 40, std::nullopt, "cancelled|0|0|1|old"},
      // Any other status is final and lands on every row.
      {"cancelled", "done", 100, std::nullopt, "done|100|0|1|-"},
      {"uploading", "failed", 0, "TargetNotFound", "failed|0|0|0|TargetNotFound"},
      {"uploading", "failed", 0, "timeout", "failed|0|0|1|timeout"},
      {"uploading", "failed", 0, std::nullopt, "failed|0|0|1|-"},
      {"uploading", "cancelled", 0, "TargetNotFound", "cancelled|0|0|1|TargetNotFound"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    seed({.id = id, .status = c.start, .error = "old"});
    auto r = queue().update_status(id, c.status, c.progress, c.error);
    // An ignored progress write counts as success too, so the stored state is what tells the two
    // outcomes apart.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(state_of(id), c.expected) << c.start << " <- " << c.status;
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(QueueDbTest, IgnoredProgressWriteLogsAndSucceeds) {
  seed({.id = "d", .status = "done", .updated_at = "'2025-01-01 10:00:00'"});
  test::LogCapture logs;
  ASSERT_TRUE(queue().update_status("d", "uploading", 40, std::nullopt).has_value());
  // An unknown id is handled like a finished row: the call succeeds, changes nothing and logs at
  // debug level.
  ASSERT_TRUE(queue().update_status("missing", "uploading", 41, std::nullopt).has_value());
  EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM uploads WHERE id = 'd'"),
            "2025-01-01 10:00:00");
  const auto ignored = logs->matching(
      "[Database] update de progresso ignorado porque upload está em estado terminal ou não "
      "existe");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].level, telemetry::Level::Debug);
  EXPECT_EQ(telemetry::value_text(ignored[1].find("upload_id")->value), "missing");
  EXPECT_EQ(telemetry::value_text(ignored[1].find("progress")->value), "41");
}

TEST_F(QueueDbTest, CheckFailuresAreNotRetried) {
  seed({.id = "c", .status = "uploading"});
  // The table's CHECK does not allow paused. Trying again could not change that, so the error
  // comes back after one attempt, as the empty waits below show.
  const auto bad_status = queue().update_status("c", "paused", 0, std::nullopt);
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_TRUE(bad_status.error().starts_with("Erro ao atualizar status: CHECK constraint failed"))
      << bad_status.error();
  // The row is in uploading, so this progress write does reach it, and 101 fails the check instead
  // of being ignored.
  EXPECT_FALSE(queue().update_status("c", "uploading", 101, std::nullopt).has_value());
  // Only the exact word is a progress write; "Uploading" is a final write and meets the check.
  EXPECT_TRUE(queue()
                  .update_status("c", "Uploading", 5, std::nullopt)
                  .error()
                  .starts_with("Erro ao atualizar status: CHECK constraint failed"));
  EXPECT_EQ(state_of("c"), "uploading|0|0|1|-");
  EXPECT_TRUE(waits.empty());
}

TEST_F(QueueDbTest, FailureWriteLeavesCancelledRowsAlone) {
  seed({.id = "x", .status = "cancelled", .error = "Acesso negado pela API: x"});
  seed({.id = "y", .status = "uploading"});
  seed({.id = "z", .status = "uploading"});
  // false means that the row was already cancelled and kept its own error. A plain update_status
  // would have overwritten both status and error.
  EXPECT_EQ(queue().update_status_unless_cancelled("x", "failed", 0, "timeout"), false);
  EXPECT_EQ(state_of("x"), "cancelled|0|0|1|Acesso negado pela API: x");
  EXPECT_EQ(queue().update_status_unless_cancelled("y", "failed", 0, "timeout"), true);
  EXPECT_EQ(state_of("y"), "failed|0|0|1|timeout");
  const std::string vanished = "Album/Evento não encontrado na API: t1";
  // The last argument marks the failure as not retryable. y, written without it, keeps the flag at
  // 1.
  EXPECT_EQ(queue().update_status_unless_cancelled("z", "failed", 0, vanished, true), true);
  EXPECT_EQ(state_of("z"), "failed|0|0|0|" + vanished);
}

TEST_F(QueueDbTest, GetStatusAnswersTheRowsStatusOrNone) {
  seed({.id = "g", .status = "uploading"});
  EXPECT_EQ(queue().get_status("g").value(), std::optional<std::string>("uploading"));
  // An unknown id is a successful answer without a status, not an error.
  EXPECT_EQ(queue().get_status("none").value(), std::nullopt);
}

TEST_F(QueueDbTest, StatusWritesRetryALockedDatabase) {
  // With SQLite's busy timeout out of the way, a locked write fails at once and the waits seen
  // here come from the retry loop.
  reopen_without_busy_wait("queue-locked");
  seed({.id = "l", .status = "uploading"});
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<milliseconds> seen;
  // Attempts 1 and 2 meet the lock and wait 75 ms and 167 ms. The callback commits the holder
  // during the second wait, and attempt 3 writes the row.
  QueueDb released(db->pool(), [&](milliseconds d) {
    seen.push_back(d);
    if (seen.size() == 2) {
      ASSERT_TRUE(holder->execute_batch("COMMIT"));
    }
  });
  ASSERT_TRUE(released.update_status("l", "failed", 0, "x").has_value());
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(75), milliseconds(167)}));

  // Held for good: a progress write gives up after 5 attempts, a final one after 9.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  test::LogCapture logs;
  // Waits lie between attempts, so 5 attempts give 4 waits and 9 give 8. The log gets one entry
  // per abandoned call, not per attempt, hence 2 in total.
  for (auto [status, attempts] : {std::pair{"uploading", 5u}, std::pair{"failed", 9u}}) {
    seen.clear();
    QueueDb stuck(db->pool(), [&](milliseconds d) { seen.push_back(d); });
    const auto r = stuck.update_status("l", status, 0, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Erro ao atualizar status: database is locked");
    EXPECT_EQ(seen.size(), attempts - 1);
  }
  const auto gave_up = logs->matching("[Database] - deu erro ao atualizar status");
  ASSERT_EQ(gave_up.size(), 2u);
  EXPECT_EQ(gave_up[0].level, telemetry::Level::Warn);
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  EXPECT_EQ(status_of("l"), "failed");
}

TEST_F(QueueDbTest, QueueSizeCountsWaitingRows) {
  int n = 0;
  for (const char* s : {"pending", "retrying", "retrying", "preparing", "uploading", "failed"}) {
    seed({.id = "q" + std::to_string(n++), .status = s});
  }
  // One pending and two retrying rows make 3. Rows in preparing, uploading or failed do not count
  // as waiting.
  EXPECT_EQ(get_queue_size().value(), 3);
  // The size is read through the global pool, so without the fixture's database the call has no
  // pool and answers with an error.
  db.reset();
  EXPECT_EQ(get_queue_size().error(), "Database não inicializado. Faça login primeiro.");
}

TEST_F(QueueDbTest, ClearingRemovesOnlyTheTargetsFinishedRows) {
  const std::vector<std::string> statuses = {"done",      "failed",    "cancelled", "pending",
                                             "preparing", "uploading", "retrying"};
  for (const auto& target : {"t1", "t2"}) {
    for (const auto& status : statuses) {
      seed({.id = std::string(target) + "-" + status, .status = status, .target_id = target});
    }
  }
  // Cancelled rows go with the failures.
  EXPECT_EQ(queue().clear_completed_and_failed("t1"), 3u);
  // The four unfinished statuses remain. Sorting in the subquery feeds group_concat in id order,
  // so the text can be compared as a whole.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id, ',') FROM (SELECT id FROM uploads "
                                "WHERE target_id = 't1' ORDER BY id)"),
            "t1-pending,t1-preparing,t1-retrying,t1-uploading");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE target_id = 't2'"), 7);
  // Having nothing to delete is a plain 0, both for a target already cleared and for an unknown
  // one.
  EXPECT_EQ(queue().clear_completed_and_failed("t1"), 0u);
  EXPECT_EQ(queue().clear_completed_and_failed("unknown"), 0u);
}

TEST_F(QueueDbTest, ClearingALockedDatabaseFailsWithItsText) {
  reopen_without_busy_wait("queue-clear-locked");
  seed({.id = "d", .status = "done"});
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  test::LogCapture logs;
  // Unlike the status writes, clearing makes a single attempt under a lock, then logs a warning
  // and returns the error.
  const auto cleared = queue().clear_completed_and_failed("t1");
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error(), "Erro ao limpar: database is locked");
  const auto logged = logs->matching(
      "[Database] - lock transiente ao limpar concluídos/falhados: database is locked");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, telemetry::Level::Warn);
  EXPECT_TRUE(waits.empty());  // not retried
  // The lock is given up before the row is read back; done shows that the failed call deleted
  // nothing.
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  EXPECT_EQ(status_of("d"), "done");
}

}  // namespace
}  // namespace tovrel::database::repositories::queue
