/*
 * Checks paged listing, statistics, retry and clearing of uploads on a SQLite database.
 * UploadsPageTest seeds uploads together with their files rows, since the lists, statistics and
 * filtered retry leave out uploads that have none. ClearTest builds on it with monitoring rows,
 * because clearing an upload can also change the monitoring status of its file. The clearing
 * functions receive their pause as a callback, so tests record the delays, inspect the tables or
 * release a lock at that moment instead of sleeping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/repositories/queue/queue_test.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "support/log_capture.hpp"

namespace tovrel::database::repositories::uploads_pagination {
namespace {

using std::chrono::milliseconds;

class UploadsPageTest : public test::QueueTest {
 protected:
  // An upload with its `files` row.
  void upload(const std::string& id, const std::string& status,
              const std::string& created_at = "CURRENT_TIMESTAMP", std::int64_t size = 10,
              std::optional<std::string> error = std::nullopt) {
    // The file is named after the upload id, which lets later tests find it as id + ".jpg".
    // created_at is passed on as SQL, so literal times carry their own quotes while
    // CURRENT_TIMESTAMP does not.
    const std::int64_t file = seed_file(id + ".jpg", "photo");
    // The size is written to the files row as well as to the upload, keeping the two in agreement.
    exec("UPDATE files SET file_size = ? WHERE id = ?", {size, file});
    seed({.id = id,
          .status = status,
          .file_size = size,
          .file_id = file,
          .error = std::move(error),
          .created_at = created_at});
  }

  // Returns the ids in page order. EXPECT is used because ASSERT cannot appear in a function that
  // returns a value; after a failure the helper goes on with default parameters or an empty list.
  std::vector<std::string> page_ids(const std::string& json) {
    auto params = UploadsQueryParams::parse(json);
    EXPECT_TRUE(params.has_value()) << json;
    auto page = query_uploads_page(params.value_or(UploadsQueryParams{}));
    EXPECT_TRUE(page.has_value()) << json << ": " << (page ? "" : page.error().message());
    std::vector<std::string> out;
    for (const auto& e : page ? page->items : std::vector<UploadEntryPaginated>{}) {
      out.push_back(e.id);
    }
    return out;
  }
};

TEST_F(UploadsPageTest, PagesRankAndSort) {
  upload("done-old", "done", "'2025-01-01 10:00:00'", 5);
  upload("pending-old", "pending", "'2025-01-01 10:00:01'", 30);
  upload("prep", "preparing", "'2025-01-01 09:00:00'", 1);
  upload("failed-new", "failed", "'2025-01-02 10:00:00'", 20);
  seed({.id = "no-file-row", .status = "pending"});  // invisible to these lists

  // Status rank comes before the requested order: preparing leads although it is the oldest, done
  // comes last, and pending and failed share the middle, newest first.
  EXPECT_EQ(page_ids("{}"),
            (std::vector<std::string>{"prep", "failed-new", "pending-old", "done-old"}));
  // Lowercase "asc" is not recognised and gives the default descending order.
  EXPECT_EQ(page_ids(R"({"order_dir":"asc"})"),
            (std::vector<std::string>{"prep", "failed-new", "pending-old", "done-old"}));
  EXPECT_EQ(page_ids(R"({"order_dir":"ASC"})"),
            (std::vector<std::string>{"prep", "pending-old", "failed-new", "done-old"}));
  // Rank also wins over size: done-old has 5 bytes, less than the 20 and 30 ahead of it, and still
  // ends the list.
  EXPECT_EQ(page_ids(R"({"order_by":"file_size","order_dir":"ASC"})"),
            (std::vector<std::string>{"prep", "failed-new", "pending-old", "done-old"}));
  EXPECT_EQ(page_ids(R"({"page":2,"per_page":3})"), (std::vector<std::string>{"done-old"}));
  // Page 0 returns the rows of page 1, though the result reports the page number as it was asked
  // for.
  EXPECT_EQ(page_ids(R"({"page":0,"per_page":1})"), page_ids(R"({"page":1,"per_page":1})"));

  struct Case {
    std::string json;
    std::uint64_t page, per_page, total_pages;
    std::size_t items;
  };
  // With 4 rows, 3 per page gives 2 pages, and 0 per page gives no pages and no rows. The values
  // near 2^64 guard the arithmetic: a wrapped offset could land back on real rows, and rounding up
  // as (4 + per_page - 1) / per_page would wrap to 0 pages instead of 1.
  const Case cases[] = {
      {"{}", 1, 50, 1, 4},
      {R"({"page":0,"per_page":3})", 0, 3, 2, 3},
      {R"({"per_page":0})", 1, 0, 0, 0},
      {R"({"page":18446744073709551615,"per_page":2})", 18446744073709551615u, 2, 2, 0},
      {R"({"page":2,"per_page":18446744073709551615})", 2, 18446744073709551615u, 1, 0},
  };
  for (const auto& c : cases) {
    auto page = query_uploads_page(*UploadsQueryParams::parse(c.json));
    ASSERT_TRUE(page.has_value()) << c.json;
    // The total covers the whole filter, not the page, so it stays 4 even when the page is empty.
    // The upload without a files row is not counted.
    EXPECT_EQ(page->total, 4) << c.json;
    EXPECT_EQ(page->page, c.page) << c.json;
    EXPECT_EQ(page->per_page, c.per_page) << c.json;
    EXPECT_EQ(page->total_pages, c.total_pages) << c.json;
    EXPECT_EQ(page->items.size(), c.items) << c.json;
  }
}

TEST_F(UploadsPageTest, DateBoundsCompareInstants) {
  upload("before", "done", "'2025-05-09 23:59:59'");
  upload("start", "done", "'2025-05-10 00:00:00'");
  upload("late", "done", "'2025-05-10 23:59:59'");
  upload("rfc", "done", "'2025-05-10T12:00:00.500+00:00'");
  upload("after", "done", "'2025-05-11 00:00:00'");
  // Sorts by id so that the comparisons test which rows match, not their order.
  const auto sorted = [&](const std::string& json) {
    auto ids = page_ids(json);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // A bare end date covers the whole day: 23:59:59 is in and the next midnight is out. The 'rfc'
  // row shows that instants are compared, because as plain text its 'T' sorts after the space in
  // '2025-05-10 23:59:59' and would put it past the bound.
  EXPECT_EQ(sorted(R"({"date_from":"2025-05-10","date_to":"2025-05-10"})"),
            (std::vector<std::string>{"late", "rfc", "start"}));
  // Local-day bounds sent in UTC are used as given.
  EXPECT_EQ(sorted(R"({"date_from":"2025-05-09 23:00:00","date_to":"2025-05-10 11:59:59"})"),
            (std::vector<std::string>{"before", "start"}));
  EXPECT_TRUE(page_ids(R"({"date_from":""})").empty());
  EXPECT_TRUE(page_ids(R"({"date_to":""})").empty());
}

TEST_F(UploadsPageTest, RowsCarryTheErrorForTheUser) {
  upload("gone", "failed", "CURRENT_TIMESTAMP", 10, "TargetNotFound");
  upload("net", "failed", "CURRENT_TIMESTAMP", 10, "timed out: Timeout was reached");
  upload("ok", "done");
  exec("UPDATE files SET file_mime = 'image/jpeg' WHERE file_name = 'ok.jpg'");
  // Sorting by file name fixes the positions used below: gone, net, ok.
  auto page = query_uploads_page({.order_by = "file_name", .order_dir = "ASC"});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 3u);
  const auto& gone = page->items[0];
  // The stored error is a bare code; the kind and the sentence are derived from it when the row is
  // read.
  EXPECT_EQ(gone.error_kind, "target_not_found");
  EXPECT_EQ(gone.error_user_message,
            "Álbum ou evento não encontrado na Tovrel. Sincronize os destinos e tente novamente.");
  const auto& net = page->items[1];
  EXPECT_EQ(net.error_kind, "network");
  // A network error has a kind but no sentence of its own, so the user sees the stored text.
  EXPECT_EQ(net.error_user_message, net.error);
  const auto json = page->items[2].to_json();
  EXPECT_EQ(json["target_name"], "Formatura");
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["error_kind"].is_null());
  // Just the files row was given this type, so the value must come from the join.
  EXPECT_EQ(json["file_mime"], "image/jpeg");
  EXPECT_EQ(json["file_path"], "/fotos/ok.jpg");
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 23u);
  // Pins the field order as well as the count; adding, removing or moving a field in to_json means
  // changing these numbers.
  EXPECT_EQ(keys[11], "error_user_message");
}

TEST_F(UploadsPageTest, FailuresAreDatabaseErrors) {
  // Removes a column name the page query uses, so that preparing the statement fails.
  exec("ALTER TABLE files RENAME COLUMN full_path TO moved_path");
  auto page = query_uploads_page({});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().kind(), shared::AppError::Kind::Database);
  EXPECT_EQ(page.error().message(), "Erro ao preparar query: no such column: f.full_path");
  // With the database gone the call still answers with an error value, carrying the pool's own
  // text.
  db.reset();
  EXPECT_EQ(query_uploads_page({}).error().message(),
            "Database não inicializado. Faça login primeiro.");
}

TEST_F(UploadsPageTest, StatsIgnoreTheStatusFilter) {
  // Sizes are powers of two, so each byte sum shows which rows went into it: 3 is pending plus
  // preparing, 48 is failed plus cancelled, and 63 is the six together.
  upload("p", "pending", "CURRENT_TIMESTAMP", 1);
  upload("r", "preparing", "CURRENT_TIMESTAMP", 2);
  upload("u", "uploading", "CURRENT_TIMESTAMP", 4);
  upload("d", "done", "CURRENT_TIMESTAMP", 8);
  upload("f", "failed", "CURRENT_TIMESTAMP", 16);
  upload("c", "cancelled", "CURRENT_TIMESTAMP", 32);
  seed({.id = "no-file-row", .status = "done", .file_size = 1000});
  // The status "done" does not narrow anything: all six uploads count. The extra 1000 bytes are
  // absent because that row has no files row.
  EXPECT_EQ(get_uploads_stats({.status = "done"}).value(),
            (UploadsStats{6, 2, 1, 1, 2, 63, 3, 4, 8, 48, 1, 32}));
  // Other filters do apply, and a target without uploads gives zeros rather than an error.
  EXPECT_EQ(get_uploads_stats({.target_id = "none"}).value(), UploadsStats{});
}

TEST_F(UploadsPageTest, RetryByFilterTakesFailedRowsOnly) {
  upload("f1", "failed", "CURRENT_TIMESTAMP", 10, "timeout");
  upload("f2", "failed");
  // Marks f1 as not retryable with 3 retries used; a retry the user asks for must take it anyway.
  exec("UPDATE uploads SET retryable_error = 0, retries = 3 WHERE id = 'f1'");
  upload("c1", "cancelled");
  seed({.id = "f-no-file", .status = "failed"});
  // The status in the filter is ignored in favour of failed, so f1 and f2 go back and c1 does not.
  // The failed row without a files row is not reached by the filter.
  EXPECT_EQ(retry_failed_uploads({.status = "cancelled"}).value(), 2u);
  EXPECT_EQ(state_of("f1"), "pending|0|3|1|-");
  EXPECT_EQ(status_of("c1"), "cancelled");
  EXPECT_EQ(status_of("f-no-file"), "failed");
}

// ---- clearing ----

class ClearTest : public UploadsPageTest {
 protected:
  // The row is made from a SELECT on files, so a file name that does not exist inserts nothing;
  // seed the upload first.
  void verdict(const std::string& file_name, const std::string& status) {
    exec(
        "INSERT INTO monitoring_files (file_id, target_id, root_path, status) "
        "SELECT id, 't1', '/fotos', ? FROM files WHERE file_name = ?",
        {status, file_name});
  }
  std::string verdict_of(const std::string& file_name) {
    return scalar<std::string>(
        "SELECT m.status FROM monitoring_files m JOIN files f ON f.id = m.file_id "
        "WHERE f.file_name = ?",
        {file_name});
  }
  // A second upload row of an existing file.
  void again(const std::string& id, const std::string& file_name, const std::string& status) {
    // Reuses the existing file id, so that two uploads share one file. Whether a file has other
    // uploads left decides what clearing does to its monitoring status.
    const auto file = scalar<std::int64_t>("SELECT id FROM files WHERE file_name = ?", {file_name});
    seed({.id = id, .status = status, .file_id = file});
  }
  // Ids run from m0001 to n, zero-padded to four digits, and the rows have no file_id. The first
  // row is produced before the limit is checked, so n must be at least 1.
  void many_failed(int n) {
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "SELECT printf('m%04d', i), 't1', 'm.jpg', '/m.jpg', 1, 'failed' FROM k",
        {n});
  }
};

TEST_F(ClearTest, BatchDeletesClearableRowsAndRetiresLonelyVerdicts) {
  upload("a", "failed");
  verdict("a.jpg", "valid");
  upload("b", "failed");
  again("b-done", "b.jpg", "done");
  verdict("b.jpg", "valid");
  upload("c", "cancelled");
  verdict("c.jpg", "in_server");
  upload("d", "failed");
  again("d-other", "d.jpg", "failed");
  verdict("d.jpg", "valid");
  upload("e", "pending");
  verdict("e.jpg", "valid");
  // One id per outcome: a has no other upload, b still has a done one, c is in_server, d has
  // another failed one, and e is pending and so not clearable.
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "unknown"};
  // Four rows go: a, b, c and d. The pending and unknown ids are skipped without an error.
  EXPECT_EQ(execute_clear_failed_uploads_batch_with_retry(db->pool(), ids, recorder()).value(), 4u);
  struct Expect {
    const char* file;
    const char* verdict;
  };
  // A 'valid' status turns into 'deleted' when the file has no upload row left, which holds for a
  // alone. c also loses its last upload, but 'in_server' is kept.
  for (const auto& [file, v] :
       {Expect{"a.jpg", "deleted"}, Expect{"b.jpg", "valid"}, Expect{"c.jpg", "in_server"},
        Expect{"d.jpg", "valid"}, Expect{"e.jpg", "valid"}}) {
    EXPECT_EQ(verdict_of(file), v) << file;
  }
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id, ' ') FROM (SELECT id FROM uploads "
                                "ORDER BY id)"),
            "b-done d-other e");
  // Removing the last upload of d.jpg now retires the status that the first call had to leave
  // alone.
  const std::vector<std::string> second = {"d-other"};
  EXPECT_EQ(execute_clear_failed_uploads_batch_with_retry(db->pool(), second, recorder()).value(),
            1u);
  EXPECT_EQ(verdict_of("d.jpg"), "deleted");
  const std::vector<std::string> nothing = {"zzz"};
  EXPECT_EQ(execute_clear_failed_uploads_batch_with_retry(db->pool(), nothing, recorder()).value(),
            0u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ClearTest, BusyDatabaseIsRetriedOnItsOwnSchedule) {
  // Without this, SQLite could wait for the lock by itself, and the retry schedule under test
  // would not be reached promptly.
  reopen_without_busy_wait("clear-locked");
  seed({.id = "x", .status = "failed"});
  // A second connection takes the write lock with BEGIN IMMEDIATE, so writes through the pool fail
  // as locked until it ends its transaction.
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<milliseconds> seen;
  test::LogCapture logs;
  const std::vector<std::string> ids = {"x"};
  auto r = execute_clear_failed_uploads_batch_with_retry(db->pool(), ids, [&](milliseconds d) {
    seen.push_back(d);
    // Releases the lock during the second pause: attempts one and two fail, waiting 50 and 100 ms,
    // and the third succeeds.
    if (seen.size() == 2) {
      ASSERT_TRUE(holder->execute_batch("COMMIT"));
    }
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(seen, (std::vector<milliseconds>{milliseconds(50), milliseconds(100)}));
  const auto warned =
      logs->matching("[uploads] Banco ocupado ao limpar falhas; tentando novamente");
  // One warning per wait, each with its delay; the success after a retry is logged once, with the
  // number of the attempt that worked.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(telemetry::value_text(warned[1].find("delay_ms")->value), "100");
  EXPECT_EQ(telemetry::value_text(warned[1].find("max_attempts")->value), "6");
  const auto done = logs->matching("[uploads] Limpeza de falhas concluída após retry");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(telemetry::value_text(done[0].find("attempt")->value), "3");

  // Now the lock is held for the whole call. Six attempts leave five pauses, as there is no wait
  // after the last.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  seen.clear();
  auto stuck = execute_clear_failed_uploads_batch_with_retry(
      db->pool(), ids, [&](milliseconds d) { seen.push_back(d); });
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  // The final error names the marking of the monitoring rows, the step that meets the lock first.
  EXPECT_EQ(stuck.error(), "Erro ao marcar monitoramentos limpos: database is locked");
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(ClearTest, DiskFullIsReturnedAtOnce) {
  seed({.id = "x", .status = "failed"});
  // The trigger makes the delete fail with the message of a full disk. Unlike a locked database
  // this is not worth waiting for, so no pause is recorded and the row stays.
  exec(
      "CREATE TRIGGER full BEFORE DELETE ON uploads "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  const std::vector<std::string> ids = {"x"};
  EXPECT_EQ(execute_clear_failed_uploads_batch_with_retry(db->pool(), ids, recorder()).error(),
            "Erro ao limpar uploads falhados: database or disk is full");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(status_of("x"), "failed");
}

TEST_F(ClearTest, BatchCommandClearsInChunksWithPauses) {
  // Chunks hold 250 ids and a pause follows each full one. 600 leaves 350, then 100, and the short
  // last chunk ends without a pause; exactly 250 still pauses once, with nothing left.
  for (const int n : {600, 250}) {
    many_failed(n);
    std::vector<std::string> ids;
    // Must match the printf pattern in many_failed, or the ids would find no rows.
    for (int i = 1; i <= n; ++i) ids.push_back(fmt::format("m{:04}", i));
    std::vector<std::int64_t> left_at_pause;
    auto r = clear_failed_uploads_batch(db->pool(), ids, [&](milliseconds d) {
      EXPECT_EQ(d, milliseconds(10));
      left_at_pause.push_back(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"));
    });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, static_cast<std::uint64_t>(n));
    if (n == 600) {
      EXPECT_EQ(left_at_pause, (std::vector<std::int64_t>{350, 100}));
    } else {
      EXPECT_EQ(left_at_pause, (std::vector<std::int64_t>{0}));
    }
  }
  EXPECT_EQ(clear_failed_uploads_batch(db->pool(), {}, recorder()).value(), 0u);
}

TEST_F(ClearTest, FilterCommandClearsOldestFirstUntilAShortBatch) {
  // 260 clearable rows of one target, one a second apart, plus rows the filter keeps.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 259) "
      "INSERT INTO files (directory_path, file_name, full_path, file_size) "
      "SELECT '/f', printf('f%03d', i), printf('/f/f%03d', i), 1 FROM k");
  // Even ids are failed and odd ones cancelled, so both clearable states are mixed, and updated_at
  // rises with the id to give a known oldest-first order.
  exec(
      "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, "
      "updated_at) SELECT file_name, 't1', id, file_name, full_path, 1, "
      "CASE WHEN (id % 2) = 0 THEN 'failed' ELSE 'cancelled' END, "
      "datetime('2025-01-01 10:00:00', '+' || id || ' seconds') FROM files");
  upload("keep-done", "done");
  upload("keep-pending", "pending");
  std::vector<std::string> remaining_oldest;
  // The filter's status does not steer the clearing: with "done" given, failed and cancelled rows
  // go and the done row stays.
  auto r = clear_failed_uploads(db->pool(), {.status = "done"}, [&](milliseconds d) {
    EXPECT_EQ(d, milliseconds(10));
    remaining_oldest.push_back(scalar<std::string>(
        "SELECT id FROM uploads WHERE status IN ('failed', 'cancelled') ORDER BY updated_at "
        "LIMIT 1"));
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, 260u);
  // One pause, after f000 to f249 are gone. The remaining 10 form a short batch, which ends the
  // loop.
  EXPECT_EQ(remaining_oldest, std::vector<std::string>{"f250"});
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 2);
}

// A last batch of exactly 250 is followed by one more selection, which comes back empty.
TEST_F(ClearTest, FilterCommandStopsOnAnEmptySelection) {
  struct Case {
    int matching;
    std::vector<std::int64_t> left_at_pauses;
  };
  for (const auto& c : {Case{520, {270, 20}}, Case{500, {250, 0}}}) {
    SCOPED_TRACE(c.matching);
    // Both tables are emptied because clearing uploads leaves the files rows, and the insert below
    // makes one upload per file; leftovers of the first case would inflate the second.
    exec("DELETE FROM uploads");
    exec("DELETE FROM files");
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
        "SELECT '/f', printf('g%04d', i), printf('/f/g%04d', i), 1 FROM k",
        {c.matching});
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
        "SELECT file_name, 't1', id, file_name, full_path, 1, 'failed' FROM files");
    std::vector<std::int64_t> left;
    auto r = clear_failed_uploads(db->pool(), {}, [&](milliseconds) {
      left.push_back(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"));
    });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, static_cast<std::uint64_t>(c.matching));
    // 520 runs as 250, 250 and 20, and the short batch gets no pause. 500 pauses after both full
    // batches, the second time with 0 rows left.
    EXPECT_EQ(left, c.left_at_pauses);
  }
}

}  // namespace
}  // namespace tovrel::database::repositories::uploads_pagination
