/*
 * Tests LogsDb, which writes upload logs to SQLite and serves them as pages, counts and event
 * types. The fixture seeds the rows that a log's foreign keys point to, then hands out LogsDb
 * objects whose wait callback records the delay instead of sleeping. Tests write through add_log
 * and look either at the raw columns with stored() or at what the read methods rebuild from them.
 * Raw SQL is used for rows of a shape that entry() and add_log are not used to produce here.
 * Paging, retry delays and error texts are pinned exactly.
 */
#include "database/repositories/logs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

// The ends of the 64-bit range drive the paging cases in which the offset arithmetic overflows.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

class LogsDbTest : public test::UserDbTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the seeding below needs the database in db.
    test::UserDbTest::SetUp();
    auto c = db->conn();
    // Foreign keys are enforced, so a log naming a target, file, upload or monitoring needs that
    // row to exist. Parents are inserted before the rows that refer to them. The upload names file
    // 1 and tests use monitoring 1, which relies on new tables numbering their first row 1.
    ASSERT_TRUE(c->execute_batch(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
        "INSERT INTO targets (id, type, name) VALUES ('t2', 'evento', 'Casamento');"
        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
        "  VALUES ('/fotos', 'a.jpg', '/fotos/a.jpg', 10);"
        "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/fotos', 'active');"
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
        "  VALUES ('u1', 't1', 1, 'a.jpg', '/fotos/a.jpg', 10, 'pending');"));
  }

  // Builds a new repository over the same pool at each call, so nothing a test checks may depend
  // on state kept in the object. The callback returns at once: a retry costs no time but leaves
  // its delay in waits.
  LogsDb logs() {
    return LogsDb(db->pool(), [this](std::chrono::milliseconds d) { waits.push_back(d); });
  }

  // The defaults describe a completed photo upload for the seeded target t1, so an unchanged entry
  // passes the foreign key checks. Ids must differ within a test unless a clash is wanted.
  static Log entry(std::string id, std::string timestamp, std::string status = "success",
                   std::optional<std::string> event_type = "upload.completed") {
    Log log;
    log.id = std::move(id);
    log.timestamp = std::move(timestamp);
    log.event_type = std::move(event_type);
    log.file_name = "a.jpg";
    log.file_size = 10;
    log.media_type = "photo";
    log.target_id = "t1";
    log.target_name = "Formatura";
    log.target_type = "album";
    log.status = std::move(status);
    return log;
  }

  // Column values of one stored row, as text (NULL as "NULL").
  std::vector<std::string> stored(const std::string& id) {
    auto c = db->conn();
    // Reads with plain SQL and not through LogsDb, so a mistake in writing can't be hidden by a
    // matching one in reading.
    auto row = c->query_row<std::vector<std::string>>(
        "SELECT id, event_type, level, message, details, target_id, file_id, upload_id, "
        "monitoring_id, notification_id, created_at FROM logs WHERE id = ?",
        {id}, [](const Row& r) -> std::expected<std::vector<std::string>, SqlError> {
          std::vector<std::string> out;
          // 11 is the number of selected columns, and tests index the result by position: 2 is
          // level, 3 is message, 10 is created_at. A change to the column list has to be carried
          // into this bound and those indexes.
          for (int i = 0; i < 11; ++i) {
            // NULL and integers are sorted out first because the dereferenced get calls assume
            // that the column holds the requested type.
            if (r.is_null(i)) {
              out.emplace_back("NULL");
            } else if (r.type(i) == ColumnType::Integer) {
              out.push_back(std::to_string(*r.get<std::int64_t>(i)));
            } else {
              out.push_back(*r.get<std::string>(i));
            }
          }
          return out;
        });
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    return row ? *row : std::vector<std::string>{};
  }

  // Rows lie one minute apart, so the highest index is the newest; n must stay at or below 60 for
  // the minute to be valid. Status cycles error, warning, success: 4 rows give 2 errors, 1 warning
  // and 1 success. The target is part of the id, so two targets can be seeded in one test. A
  // failed assertion leaves this helper but not the calling test.
  void seed_uploads(int n, std::string_view target = "t1") {
    for (int i = 0; i < n; ++i) {
      auto log =
          entry(fmt::format("{}-{:02}", target, i), fmt::format("2025-03-10T10:{:02}:00+00:00", i));
      log.target_id = std::string(target);
      log.status = i % 3 == 0 ? "error" : (i % 3 == 1 ? "warning" : "success");
      ASSERT_TRUE(logs().add_log(log).has_value());
    }
  }

  // Delays requested by repositories from logs(); still empty at the end means that no write was
  // retried.
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(LogsDbTest, AddStoresEveryColumn) {
  // With no event type given, "upload" is stored. Fields without a column of their own go into the
  // details JSON in a fixed order, with null for unset ones. The error text is not among them: it
  // survives just as part of the message.
  auto full = entry("full", "2025-03-10T12:00:00.5+00:00", "warning", std::nullopt);
  full.error = "timeout";
  full.file_id = 1;
  full.upload_id = "u1";
  full.monitoring_id = 1;
  full.duration_ms = 1530;
  full.retries = 2;
  ASSERT_TRUE(logs().add_log(full).has_value());
  EXPECT_EQ(stored("full"),
            (std::vector<std::string>{
                "full", "upload", "warning", "Upload warning: timeout",
                R"({"file_name":"a.jpg","file_size":10,"media_type":"photo",)"
                R"("target_name":"Formatura","target_type":"album","folder_id":null,)"
                R"("folder_name":null,"error_code":null,"duration_ms":1530,"retries":2,)"
                R"("upload_speed_bps":null,"checksum":null})",
                "t1", "1", "u1", "1", "NULL", "2025-03-10T12:00:00.5+00:00"}));

  struct Case {
    std::optional<std::string> message;
    std::string status;
    std::optional<std::string> error;
    std::string level;
    std::string stored_message;
  };
  // A given message is stored unchanged; otherwise it is built as "Upload", the status, then the
  // error or, lacking one, the file name. So status "error" with "timeout" gives "Upload error:
  // timeout". Matching is case-sensitive: "Error" is not recognised and gets level info, as "ok"
  // does.
  const std::vector<Case> cases = {
      {std::nullopt, "success", std::nullopt, "info", "Upload success: a.jpg"},
      {std::nullopt, "error", "timeout", "error", "Upload error: timeout"},
      {std::nullopt, "Error", std::nullopt, "info", "Upload Error: a.jpg"},
      {"Enviado", "ok", "ignored", "info", "Enviado"},
      {"", "", std::nullopt, "info", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto log = entry(fmt::format("m{}", n++), "2025-03-10 12:00:00", c.status);
    log.message = c.message;
    log.error = c.error;
    ASSERT_TRUE(logs().add_log(log).has_value());
    const auto row = stored(log.id);
    EXPECT_EQ(row[2], c.level);
    EXPECT_EQ(row[3], c.stored_message);
  }
  EXPECT_TRUE(waits.empty());
}

// A constraint failure would recur on a second try, so add_log has to return it at once. The empty
// waits list below proves that it did.
TEST_F(LogsDbTest, AddRefusalsAreNotRetried) {
  ASSERT_TRUE(logs().add_log(entry("same", "2025-03-10 12:00:00")).has_value());
  struct Case {
    std::string name;
    Log log;
    std::string error;
  };
  auto unknown_target = entry("x1", "t");
  unknown_target.target_id = "nope";
  auto empty_target = entry("x2", "t");
  empty_target.target_id = "";
  auto unknown_upload = entry("x3", "t");
  unknown_upload.upload_id = "nope";
  auto unknown_file = entry("x4", "t");
  unknown_file.file_id = 99;
  // Reuses a stored id with another timestamp and status, so that an overwrite would show in the
  // checks after the loop.
  auto again = entry("same", "2025-03-11 12:00:00", "error");
  const std::vector<Case> cases = {
      {"target", unknown_target, "Erro ao inserir log: FOREIGN KEY constraint failed"},
      {"empty target", empty_target, "Erro ao inserir log: FOREIGN KEY constraint failed"},
      {"upload", unknown_upload, "Erro ao inserir log: FOREIGN KEY constraint failed"},
      {"file", unknown_file, "Erro ao inserir log: FOREIGN KEY constraint failed"},
      {"id", again, "Erro ao inserir log: UNIQUE constraint failed: logs.id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = logs().add_log(c.log);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(stored("same")[10], "2025-03-10 12:00:00");
  EXPECT_EQ(db->conn()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM logs").value(), 1);
}

TEST_F(LogsDbTest, AddRetriesALockedDatabase) {
  PoolSettings settings;
  settings.busy_timeout = std::chrono::milliseconds(0);
  settings.preferred_setup =
      "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=0; PRAGMA foreign_keys=ON;";
  // The replacement database does not go through the fixture's seeding, so target t1 has to be
  // inserted again before add_log can refer to it.
  db.reset();
  auto opened = test::UserDb::open("locked", settings);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  db.emplace(std::move(*opened));
  ASSERT_TRUE(
      db->conn()->execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'F')"));

  // A separate connection outside the pool. BEGIN IMMEDIATE takes the write lock without writing
  // anything, so the repository's insert finds the database locked.
  auto holder = Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<std::chrono::milliseconds> seen;
  // Called between attempts. The lock is released during the second wait, so attempts one and two
  // fail and the third succeeds, leaving exactly two recorded delays.
  LogsDb repo(db->pool(), [&](std::chrono::milliseconds d) {
    seen.push_back(d);
    if (seen.size() == 2) {
      ASSERT_TRUE(holder->execute_batch("COMMIT"));
    }
  });
  const auto r = repo.add_log(entry("late", "2025-03-10 12:00:00"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25),
                                                          std::chrono::milliseconds(67)}));

  // Held for good: five attempts, then the last attempt's own error.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  seen.clear();
  LogsDb stuck(db->pool(), [&](std::chrono::milliseconds d) { seen.push_back(d); });
  const auto failed = stuck.add_log(entry("never", "2025-03-10 12:00:00"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Erro ao inserir log: database is locked");
  // Five attempts have four gaps between them; there is no wait after the last failure.
  EXPECT_EQ(seen.size(), 4u);
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
}

TEST_F(LogsDbTest, UploadHistoryPages) {
  seed_uploads(45);
  // Newer than the seeded uploads but not an upload itself. If it were let in, the total would be
  // 46 and this row would open page 1.
  auto monitoring = entry("mon", "2025-03-10T23:00:00+00:00", "success", "monitoring.started");
  ASSERT_TRUE(logs().add_log(monitoring).has_value());

  struct Case {
    std::int64_t page;
    std::int64_t page_size;
    std::size_t rows;
    std::int64_t total_pages;
    std::optional<std::string> first_id;
  };
  // Unlike the system log query, this one does not clamp: page and size are reported as asked, and
  // a page past the end is empty. Page 2 of 20 skips 20 rows and starts at t1-24. Page counts
  // round up, so 45 rows at 2 a page make 23. In the last case page - 1 is -1, and -1 times the
  // smallest value is one above the largest, so the offset overflows and no rows come back.
  const std::vector<Case> cases = {
      {1, 20, 20, 3, "t1-44"},           {2, 20, 20, 3, "t1-24"},  {3, 20, 5, 3, "t1-04"},
      {4, 20, 0, 3, std::nullopt},       {0, 20, 20, 3, "t1-44"},  {1, 45, 45, 1, "t1-44"},
      {1, 0, 0, kI64Max, std::nullopt},  {-3, 20, 20, 3, "t1-44"},  // a negative offset reads as 0
      {1, -1, 45, -45, "t1-44"},          // a negative size reads as no limit
      {kI64Max, 2, 0, 23, std::nullopt},  // offset overflows: nothing
      {kI64Min, 1, 0, 45, std::nullopt},  // page - 1 overflows: nothing
      {0, kI64Min, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.page_size));
    const auto r = logs().get_logs_paginated(c.page, c.page_size, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total, 45);
    EXPECT_EQ(r->page, c.page);
    EXPECT_EQ(r->page_size, c.page_size);
    EXPECT_EQ(r->total_pages, c.total_pages);
    ASSERT_EQ(r->logs.size(), c.rows);
    if (c.first_id) {
      EXPECT_EQ(r->logs.front().id, *c.first_id);
    }
  }

  // The monitoring row may outlive this call, yet the history has to report zero, because it
  // counts uploads alone. With no rows a page size of 0 gives 0 pages, not the largest value seen
  // in the loop.
  ASSERT_TRUE(logs().clear_all().has_value());
  const auto empty = logs().get_logs_paginated(1, 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->total_pages, 0);
}

TEST_F(LogsDbTest, UploadHistoryFilters) {
  seed_uploads(9, "t1");  // 3 error, 3 warning, 3 success
  seed_uploads(4, "t2");  // 2 error, 1 warning, 1 success
  struct Case {
    std::optional<std::string> target;
    std::optional<std::string> status;
    std::int64_t total;
  };
  // The status filter works on the stored level. "ok" and "Error" both map to info, as "success"
  // does, so they find the same 3 + 1 = 4 rows. "error" finds 3 + 2 = 5.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 13},
      {"t1", std::nullopt, 9},
      {"t2", std::nullopt, 4},
      {"t3", std::nullopt, 0},
      {std::nullopt, "error", 5},
      {std::nullopt, "warning", 4},
      {std::nullopt, "success", 4},
      {std::nullopt, "ok", 4},
      {std::nullopt, "Error", 4},
      {"t2", "error", 2},
      {"t1' OR '1'='1", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.target.value_or("-"), c.status.value_or("-")));
    const auto r = logs().get_logs_paginated(1, 100, c.target, c.status);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(static_cast<std::int64_t>(r->logs.size()), c.total);
    for (const auto& log : r->logs) {
      if (c.target) {
        EXPECT_EQ(log.target_id, *c.target);
      }
      if (c.status) {
        // Sends the filter through both mappings, since a row found with "ok" reads back as
        // "success" and would not equal the filter text.
        EXPECT_EQ(log.status, LogsDb::map_level_to_status(map_status_to_level(*c.status)));
      }
    }
  }
}

TEST_F(LogsDbTest, RowsReadBack) {
  auto failed = entry("f", "2025-03-10 12:00:00", "error");
  failed.error = "timeout";
  failed.file_id = 1;
  failed.upload_id = "u1";
  failed.checksum = "abc";
  failed.upload_speed_bps = 1000;
  ASSERT_TRUE(logs().add_log(failed).has_value());
  // Written directly to get level debug and a details object without its optional keys. It must
  // read back with status "success", no error and an unset folder_id.
  ASSERT_TRUE(db->conn()->execute_batch(
      "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) VALUES "
      "('d', 'upload', 'debug', 'dbg', "
      "'{\"file_name\":\"b\",\"file_size\":1,\"media_type\":\"video\",\"target_name\":\"n\","
      "\"target_type\":\"album\",\"retries\":0}', 't1', '2025-03-09 12:00:00')"));

  const auto r = logs().get_logs_paginated(1, 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->logs.size(), 2u);
  // Starts from the entry as written and changes what storage alters. The original "timeout" is
  // not kept separately, so the read side fills error from the whole message.
  Log expected = failed;
  expected.event_type = "upload.completed";
  expected.message = "Upload error: timeout";
  expected.error = "Upload error: timeout";  // a copy of the message for level "error"
  EXPECT_EQ(r->logs[0], expected);
  EXPECT_EQ(r->logs[1].status, "success");
  EXPECT_EQ(r->logs[1].error, std::nullopt);
  EXPECT_EQ(r->logs[1].media_type, "video");
  EXPECT_EQ(r->logs[1].folder_id, std::nullopt);
}

TEST_F(LogsDbTest, UnreadableRowFailsTheWholePage) {
  seed_uploads(2);
  struct Case {
    std::string insert;
    std::string error;
  };
  // Three ways to make a row unreadable: NULL details, NULL target_id, and details lacking the
  // required retries. The last is reported as a Text type error, since the column holds text that
  // can't be turned into the expected structure. Index numbers count selected columns from 0.
  const std::vector<Case> cases = {
      {"INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
       "VALUES ('n', 'upload', 'info', 'm', NULL, 't1', '2025-03-10 12:00:00')",
       "Erro ao coletar logs: Invalid column type Null at index: 4, name: details"},
      {"INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
       "VALUES ('n', 'upload', 'info', 'm', "
       "'{\"file_name\":\"b\",\"file_size\":1,\"media_type\":\"v\",\"target_name\":\"n\","
       "\"target_type\":\"album\",\"retries\":0}', NULL, '2025-03-10 12:00:00')",
       "Erro ao coletar logs: Invalid column type Null at index: 5, name: target_id"},
      {"INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
       "VALUES ('n', 'upload', 'info', 'm', "
       "'{\"file_name\":\"b\",\"file_size\":1,\"media_type\":\"v\",\"target_name\":\"n\","
       "\"target_type\":\"album\"}', 't1', '2025-03-10 12:00:00')",
       "Erro ao coletar logs: Invalid column type Text at index: 4, name: details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    // The cases share the id 'n', so the previous row is deleted first. The two seeded rows stay
    // readable, which shows that one bad row fails the page instead of being skipped.
    ASSERT_TRUE(db->conn()->execute_batch("DELETE FROM logs WHERE id = 'n'; " + c.insert));
    const auto r = logs().get_logs_paginated(1, 10, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The other operations still work over such a row.
    EXPECT_TRUE(logs().get_stats(std::nullopt).has_value());
    EXPECT_TRUE(logs().get_distinct_event_types().has_value());
  }
}

TEST_F(LogsDbTest, StatsEventTypesAndClear) {
  const auto zero = logs().get_stats(std::nullopt);
  ASSERT_TRUE(zero.has_value()) << zero.error();
  EXPECT_EQ(*zero, LogsStats{});

  seed_uploads(6, "t1");  // 2 of each level
  // These rows have no target and probe what counts as an upload: a debug level, an upper-case
  // prefix and another event family.
  ASSERT_TRUE(db->conn()->execute_batch(
      "INSERT INTO logs (id, event_type, level, message, created_at) VALUES "
      "('dbg', 'upload.debug', 'debug', 'd', '2025-03-10 12:00:00'),"
      "('upper', 'UPLOAD.Started', 'info', 'u', '2025-03-10 12:00:00'),"
      "('mon', 'monitoring.started', 'info', 'm', '2025-03-10 12:00:00'),"
      "('blank', '', 'info', 'b', '2025-03-10 12:00:00')"));

  const auto all = logs().get_stats(std::nullopt);
  ASSERT_TRUE(all.has_value());
  // The total is the 6 seeded rows plus dbg and upper, so the prefix matches regardless of case.
  // Upper has level info and raises success from 2 to 3; dbg is counted in the total but in none
  // of the three levels.
  EXPECT_EQ(*all,
            (LogsStats{.total = 8, .success = 3, .errors = 2, .warnings = 2, .total_size = 0}));
  // The rows inserted by hand have no target, so the filtered figures cover just the six seeded
  // ones.
  const auto t1 = logs().get_stats("t1");
  ASSERT_TRUE(t1.has_value());
  EXPECT_EQ(*t1,
            (LogsStats{.total = 6, .success = 2, .errors = 2, .warnings = 2, .total_size = 0}));
  EXPECT_EQ(*logs().get_stats("t2"), LogsStats{});

  const auto types = logs().get_distinct_event_types();
  ASSERT_TRUE(types.has_value()) << types.error();
  // Repeated types appear once, and the order is by byte value, which puts upper-case
  // "UPLOAD.Started" ahead of the lower-case names. Event types other than uploads are listed too.
  EXPECT_EQ(*types, (std::vector<std::string>{"UPLOAD.Started", "monitoring.started",
                                              "upload.completed", "upload.debug"}));

  ASSERT_TRUE(logs().clear_all().has_value());
  // Clearing uses the same idea of an upload as the counts: upper and dbg are gone, while the
  // monitoring row remains.
  const auto left = db->conn()->query_map<std::string>(
      "SELECT id FROM logs ORDER BY id", {}, [](const Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (std::vector<std::string>{"blank", "mon"}));
}

TEST_F(LogsDbTest, CheckoutFailures) {
  // Has to exist before the calls below, or their log messages would not be captured.
  test::LogCapture capture;
  ASSERT_TRUE(db->pool()->retire(std::chrono::milliseconds(100)).has_value());
  const std::string closed = "Erro ao obter conexão: " + std::string(NOT_INITIALIZED_TEXT);
  EXPECT_EQ(logs().add_log(entry("a", "t")).error(), closed);
  EXPECT_EQ(logs().get_logs_paginated(1, 1, std::nullopt, std::nullopt).error(), closed);
  EXPECT_EQ(logs().get_stats(std::nullopt).error(), closed);
  EXPECT_EQ(logs().get_distinct_event_types().error(), closed);
  EXPECT_EQ(logs().clear_all().error(), closed);
  const auto logged = capture->matching("ao obter conexão: ");
  // Five operations fail with the same text, but three of them also log it. The test fixes that
  // number and not which operations they are.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].level, telemetry::Level::Error);
  EXPECT_EQ(logged[0].message, "ao obter conexão: " + std::string(NOT_INITIALIZED_TEXT));
}

}  // namespace
}  // namespace tovrel::database::repositories
