// A clear of 20,000 uploads beside 40,000 activity-log rows that reference them, while another
// thread keeps writing new uploads: no write of that thread waits long for the clear, and the
// clear answers and counts as it would alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "interface/upload/batch.hpp"
#include "interface/upload/queue.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::upload::clear_beside_writer {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Target 501 holds 20,000 uploads in `status` (two log rows and a notification per ten of
// them), 300 failed ones and 200 cancelled ones; target 502 100 pending ones.
std::string seed_sql(std::string_view status) {
  return fmt::format(R"sql(
INSERT INTO targets (id, type, name) VALUES ('501', 'album', 'Casamento'), ('502', 'evento', 'Baile');
INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, '501', '/f', 'active');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20600)
INSERT INTO files (id, directory_path, file_name, full_path, file_size)
SELECT i, '/f', printf('IMG_%05d.jpg', i), printf('/f/IMG_%05d.jpg', i), 1000 + i FROM n;
INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status)
SELECT id, '501', 1, '/f', 'valid' FROM files WHERE id <= 20500;
INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, monitoring_id, status)
SELECT printf('u%05d', id), CASE WHEN id > 20500 THEN '502' ELSE '501' END, id, file_name,
       full_path, file_size, CASE WHEN id <= 20500 THEN 1 END,
       CASE WHEN id <= 20000 THEN '{}' WHEN id <= 20300 THEN 'failed'
            WHEN id <= 20500 THEN 'cancelled' ELSE 'pending' END
FROM files;
INSERT INTO logs (id, event_type, level, message, upload_id, target_id)
SELECT 'l' || id || '-' || k, 'upload_completed', 'info', 'Enviado', printf('u%05d', id), '501'
FROM files, (SELECT 1 AS k UNION ALL SELECT 2) WHERE id <= 20000;
INSERT INTO notifications (id, type, data, upload_id)
SELECT 'n' || id, 'upload', '{{"title": "Enviado"}}', printf('u%05d', id) FROM files
WHERE id <= 20000 AND id % 10 = 0;
)sql",
                     status);
}

// The kept per-target counts, against the same figures counted from the rows (the completions
// count no rows: a clear leaves them).
constexpr std::string_view kKeptCountsDiffer = R"sql(
WITH kept AS (
  SELECT scope, target_id, status, files, bytes FROM monitor_stats_counts
  WHERE files != 0 AND scope != 'completed'
), counted AS (
  SELECT 'verdicts', target_id, status, COUNT(*), SUM(file_row_size) FROM monitoring_files
  WHERE file_row_size IS NOT NULL GROUP BY target_id, status
  UNION ALL SELECT 'monitored', target_id, status, COUNT(*), SUM(file_size) FROM uploads
  WHERE monitoring_id IS NOT NULL GROUP BY target_id, status
  UNION ALL SELECT 'judged', u.target_id, u.status, COUNT(*), SUM(u.file_size) FROM uploads u
  WHERE EXISTS (SELECT 1 FROM monitoring_files v WHERE v.file_id = u.file_id
                AND v.target_id = u.target_id)
  GROUP BY u.target_id, u.status
)
SELECT (SELECT count(*) FROM (SELECT * FROM kept EXCEPT SELECT * FROM counted)) +
       (SELECT count(*) FROM (SELECT * FROM counted EXCEPT SELECT * FROM kept))
)sql";

// Adds one pending upload of a new file per write, each write in a transaction of its own,
// and keeps the longest time a write took.
class Writer {
 public:
  explicit Writer(database::PoolHandle pool) : pool_(std::move(pool)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { stop(); }

  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  struct Write {
    Clock::time_point start;
    Clock::time_point end;
  };
  // Read once stopped.
  const std::vector<Write>& writes() const { return writes_; }
  bool failed() const { return failed_; }

 private:
  void run() {
    for (int n = 1; !stop_.load(); ++n) {
      const auto start = Clock::now();
      auto conn = pool_->get();
      if (!conn) {
        failed_ = true;
        return;
      }
      const std::string id = fmt::format("w{:05d}", n);
      auto done = (*conn)->execute_batch(fmt::format(
          "BEGIN IMMEDIATE;"
          "INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES "
          "({0}, '/w', '{1}.jpg', '/w/{1}.jpg', 10);"
          "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
          "VALUES ('{1}', '502', {0}, '{1}.jpg', '/w/{1}.jpg', 10, 'pending');"
          "COMMIT;",
          100000 + n, id));
      if (!done) {
        failed_ = true;
        return;
      }
      writes_.push_back({start, Clock::now()});
      std::this_thread::sleep_for(milliseconds(2));
    }
  }

  database::PoolHandle pool_;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
  std::vector<Write> writes_;
  std::thread thread_;
};

std::int64_t count(const database::PoolHandle& pool, std::string_view sql) {
  auto conn = pool->get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return -1;
  auto n = (*conn)->query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(n.has_value()) << sql << ": " << (n ? "" : n.error().message);
  return n.value_or(-1);
}

TEST(ClearBesideWriter, NoWriteWaitsForTheWholeClear) {
  struct Case {
    const char* command;
    const char* status;  // of the 20,000
    std::function<std::expected<std::uint64_t, shared::AppError>()> clear;
    std::uint64_t answer;
    std::int64_t left_in_501;
  };
  const auto no_pause = [](milliseconds) {};
  const Case cases[] = {
      {"clear_done_queue_items", "done", [] { return clear_done_queue_items(); }, 20000, 500},
      {"clear_completed_and_failed", "done",
       [&] { return clear_completed_and_failed("501", no_pause); }, 20500, 0},
      {"clear_target_queue", "done", [] { return clear_target_queue("501"); }, 20500, 0},
      {"clear_pending_items", "pending", [] { return clear_pending_items("501"); }, 20000, 500},
      {"clear_failed_uploads", "failed",
       [&] {
         UploadsQueryParams params;
         params.target_id = "501";
         return clear_failed_uploads(params, no_pause);
       },
       20500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto db = test::UserDb::open("clear-beside-writer");
    ASSERT_TRUE(db.has_value()) << db.error();
    const auto& pool = db->pool();
    {
      auto conn = pool->get();
      ASSERT_TRUE(conn.has_value());
      auto seeded = (*conn)->execute_batch(seed_sql(c.status));
      ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
    }
    ASSERT_EQ(count(pool, "SELECT count(*) FROM logs WHERE upload_id IS NOT NULL"), 40000);

    Writer writer(pool);
    const auto start = Clock::now();
    auto cleared = c.clear();
    const auto end = Clock::now();
    // A few more writes after the clear, so that one caught behind its last chunk is counted.
    std::this_thread::sleep_for(milliseconds(20));
    writer.stop();

    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_EQ(*cleared, c.answer);
    ASSERT_FALSE(writer.failed());
    // The writer's own stamps: no write waited long, and writes went through between the
    // clear's chunks, not only once it ended.
    milliseconds longest{0};
    int inside = 0;
    for (const auto& w : writer.writes()) {
      longest = std::max(longest, std::chrono::duration_cast<milliseconds>(w.end - w.start));
      if (w.start > start && w.end < end) ++inside;
    }
    EXPECT_LT(longest, milliseconds(2000));
    EXPECT_GE(inside, 3);

    const auto written = static_cast<std::int64_t>(writer.writes().size());
    EXPECT_EQ(count(pool, "SELECT count(*) FROM uploads WHERE target_id = '501'"), c.left_in_501);
    EXPECT_EQ(count(pool, "SELECT count(*) FROM uploads WHERE target_id = '502'"), 100 + written);
    EXPECT_EQ(count(pool, "SELECT count(*) FROM logs"), 40000);
    EXPECT_EQ(count(pool, "SELECT count(*) FROM logs WHERE upload_id IS NOT NULL"), 0);
    EXPECT_EQ(count(pool, "SELECT count(*) FROM notifications WHERE upload_id IS NOT NULL"), 0);
    EXPECT_EQ(count(pool, kKeptCountsDiffer), 0);
    EXPECT_EQ(count(pool,
                    "SELECT COALESCE(SUM(files), 0) FROM monitor_stats_counts WHERE scope = "
                    "'completed' AND target_id = '501'"),
              std::string_view(c.status) == "done" ? 20000 : 0)
        << "what was sent stays counted";
  }
}

}  // namespace
}  // namespace tovrel::interface::upload::clear_beside_writer
