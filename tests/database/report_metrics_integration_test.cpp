// The start-up report's figures on a real user database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "database/connection.hpp"
#include "database/metrics.hpp"
#include "support/user_db.hpp"

namespace tovrel::database {
namespace {

// Seeds rows as a raw SQL batch, then leaves the tests to read them back through the collect
// functions, which take no connection and find the global pool themselves.
class ReportMetrics : public test::UserDbTest {
 protected:
  void seed(std::string_view sql) {
    // The checkout ends with this statement, so the collect calls that follow can have the
    // connection. A failed ASSERT here ends only seed(), not the calling test, so a bad batch also
    // shows up as wrong figures further down.
    auto r = db->conn()->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
};

// Empty tables must give real zeros: a size summed over no rows is NULL in SQL and still has to
// come out as 0, and the folder list is an empty array, not null.
TEST_F(ReportMetrics, FreshDatabaseHasOnlyZeros) {
  EXPECT_EQ(collect_queue_metrics().value(), QueueMetrics{});
  EXPECT_EQ(collect_monitor_metrics().value(), MonitorMetrics{});
  EXPECT_EQ(collect_log_metrics().value(), LogMetrics{});
  EXPECT_EQ(collect_monitor_metrics()->to_json().dump(),
            R"({"active":0,"paused":0,"total":0,"folders":[]})");
}

TEST_F(ReportMetrics, SeededFigures) {
  seed(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A'), ('t2', 'evento', 'B'),
                                                ('t3', 'album', 'C');
    INSERT INTO monitorings (id, target_id, root_path, status, last_scan_at, deleted_at) VALUES
      (7, 't2', '/fotos/b', 'paused', NULL, datetime('now')),
      (3, 't1', '/fotos/a', 'active', '2026-01-02 03:04:05', NULL),
      (9, 't3', '/fotos/c', 'stopped', NULL, NULL);
    INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, monitoring_id) VALUES
      ('m1', 't1', 'a.jpg', '/a.jpg', 100, 'done', NULL),
      ('m2', 't1', 'b.jpg', '/b.jpg', 20, 'failed', NULL),
      ('s1', 't1', 'c.jpg', '/c.jpg', 3, 'pending', 3),
      ('s2', 't1', 'd.jpg', '/d.jpg', 4, 'pending', 3),
      ('s3', 't2', 'e.jpg', '/e.jpg', 5, 'pending', 7),
      ('s4', 't2', 'f.jpg', '/f.jpg', 1000, 'cancelled', 7),
      ('s5', 't1', 'g.jpg', '/g.jpg', 7, 'uploading', 3);
    INSERT INTO logs (id, event_type, level, message) VALUES
      ('l1', 'x', 'info', 'café'), ('l2', 'x', 'warning', 'ab'), ('l3', 'x', 'error', 'xyz');
  )sql");

  // The size covers all seven uploads whatever their status: 100 + 20 + 3 + 4 + 5 + 1000 + 7 =
  // 1139. The cancelled row has no counter of its own, so the four counts add up to 6.
  EXPECT_EQ(collect_queue_metrics().value(),
            (QueueMetrics{
                .pending = 3, .uploading = 1, .done = 1, .failed = 1, .total_size_bytes = 1139}));
  // A NULL monitoring_id makes an upload manual (m1, m2); the five others are sync. Their total
  // includes pending, uploading and cancelled rows, so it can exceed successful plus failed.
  EXPECT_EQ(collect_upload_stats().value(),
            (UploadStatsByType{.manual = {.total = 2, .successful = 1, .failed = 1},
                               .sync = {.total = 5, .successful = 0, .failed = 0}}));
  // "é" is one character; a removed monitoring is still counted and listed.
  EXPECT_EQ(collect_log_metrics().value(),
            (LogMetrics{.total = 3, .errors = 1, .warnings = 1, .total_size_bytes = 9}));
  // Folders come in id order 3, 7, 9, although 7 was inserted first. The stopped monitoring counts
  // in the total alone, which is why 1 active and 1 paused stand beside 3. The text is compared
  // whole, so key order matters too.
  EXPECT_EQ(collect_monitor_metrics()->to_json().dump(),
            R"({"active":1,"paused":1,"total":3,"folders":[)"
            R"({"id":3,"path":"/fotos/a","status":"active","last_sync":"2026-01-02 03:04:05"},)"
            R"({"id":7,"path":"/fotos/b","status":"paused","last_sync":null},)"
            R"({"id":9,"path":"/fotos/c","status":"stopped","last_sync":null}]})");
  EXPECT_EQ(collect_queue_metrics()->to_json().dump(),
            R"({"pending":3,"uploading":1,"done":1,"failed":1,"total_size_bytes":1139})");
  // The size is counted in characters, 4 + 2 + 3 = 9; UTF-8 bytes would give 10.
  EXPECT_EQ(collect_log_metrics()->to_json().dump(),
            R"({"total":3,"errors":1,"warnings":1,"total_size_bytes":9})");
}

TEST_F(ReportMetrics, UnreadableRowsAndCountsDoNotFailTheGroup) {
  seed(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A'), ('t2', 'album', 'B');
    INSERT INTO monitorings (id, target_id, root_path, status) VALUES
      (1, 't1', '/a', 'active'), (2, 't2', '/b', 'active');
    UPDATE monitorings SET last_scan_at = 42 WHERE id = 1;
    DROP TABLE logs;
  )sql");
  // The total is still 2 while the list holds one folder, so the two may differ and neither can be
  // derived from the other.
  const auto monitors = collect_monitor_metrics().value();
  EXPECT_EQ(monitors.total, 2);
  ASSERT_EQ(monitors.folders.size(), 1u) << "a last_scan_at that is no text leaves its row out";
  EXPECT_EQ(monitors.folders[0].id, 2);
  EXPECT_EQ(collect_log_metrics().value(), LogMetrics{});
}

// Unlike the missing logs table above, which reads as zeros, a missing monitorings table is an
// error, and SQLite's own text is passed on without a prefix.
TEST_F(ReportMetrics, AFolderListingThatCannotBePreparedFailsTheGroup) {
  seed("DROP TABLE monitorings");
  auto monitors = collect_monitor_metrics();
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error(), "no such table: monitorings");
}

// The four results have different types, so each lambda reduces its own to the error text and fits
// one function pointer. The first round has to run before a database is opened, since it expects
// the missing-pool answer.
TEST(ReportMetricsPool, EachGroupFailsOnlyOnItsPoolOrCheckout) {
  using Fails = std::string (*)();
  const Fails groups[] = {
      [] { return collect_queue_metrics().error(); },
      [] { return collect_upload_stats().error(); },
      [] { return collect_monitor_metrics().error(); },
      [] { return collect_log_metrics().error(); },
  };
  for (const auto fails : groups) {
    EXPECT_EQ(fails(), "Database não inicializado. Faça login primeiro.");
  }

  database::PoolSettings settings;
  settings.max_connections = 1;
  settings.checkout_timeout = std::chrono::milliseconds(50);
  auto db = test::UserDb::open("busy", settings);
  ASSERT_TRUE(db) << db.error();
  // Holding the pool's single connection makes each group wait out the 50 ms and give up. The
  // handle must live until the loop ends, or a checkout would succeed.
  auto held = db->conn();
  for (const auto fails : groups) EXPECT_EQ(fails(), "Erro ao obter conexão com DB");
}

}  // namespace
}  // namespace tovrel::database
