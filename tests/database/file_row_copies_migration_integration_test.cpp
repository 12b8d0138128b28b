// A user database written before uploads and verdict rows carried their file's name and size
// goes through the real bootstrap: the copies are filled from `files`, kept when a file's size
// changes, and the lists that read them answer from the old rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "support/database/pool_slot.hpp"
#include "support/older_database.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database {
namespace {

using Strings = std::vector<std::string>;

// Reads only the first column of each row, as text, so the queries below join what they check into
// one string. A failed query marks the test as failed and gives an empty list, so the caller's
// comparison still runs without touching a missing value.
Strings lines(Connection& c, std::string_view sql) {
  auto rows = c.query_map<std::string>(sql, {}, [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? *rows : Strings{};
}

// In SQL, joining with a NULL makes the whole string NULL, so quote() turns an empty copy into the
// word NULL. It also puts text in quotes and leaves numbers bare, which shows a size stored as
// text, as in u-done 'Filme.mp4' 210000000.
constexpr std::string_view kCopies =
    "SELECT id || ' ' || quote(file_row_name) || ' ' || quote(file_row_size) FROM uploads "
    "ORDER BY id";
constexpr std::string_view kVerdictCopies =
    "SELECT file_id || ' ' || quote(file_row_name) || ' ' || quote(file_row_size) "
    "FROM monitoring_files ORDER BY file_id";

// An index can keep its name while its columns change, so the name alone proves nothing.
// sqlite_master holds the text each index was created with, and the LIKE drops an index whose text
// lacks file_row_size.
constexpr std::string_view kWidened =
    "SELECT name FROM sqlite_master WHERE name IN ('idx_uploads_target_status', "
    "'idx_uploads_created_at', 'idx_uploads_status_target_file', 'idx_monitoring_files_status') "
    "AND sql LIKE '%file_row_size%' ORDER BY name";
// Alphabetical, to match the ORDER BY of kWidened.
const Strings kWidenedNames{"idx_monitoring_files_status", "idx_uploads_created_at",
                            "idx_uploads_status_target_file", "idx_uploads_target_status"};

TEST(FileRowCopiesMigration, OldRowsAreFilledAndKeptAndListed) {
  const auto file = test::fresh_dir("file-row-copies-migration") / std::string(DB_FILE_NAME);
  {
    // The inner block closes this connection before the bootstrap opens the same file.
    auto old = Connection::open(file);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(old->execute_batch(test::older_database_sql()));
    // The two verdict rows name no copy columns, so the name and size expected for them below can
    // only come from files 1 and 3.
    ASSERT_TRUE(old->execute_batch(
        "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
        "VALUES (1, '501', 1, '/fotos', 'valid'), (3, '501', 1, '/fotos', 'in_server')"));
  }

  auto pool = bootstrap_database_once(test::keeping_bootstrap_steps(), "1", file, true);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // The page and statistics calls further down are given no connection, so the pool is published
  // and the ready flag raised before them.
  set_global_pool(*pool);
  DATABASE_READY.store(true);

  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.has_value());
    // Three of the seven uploads get both copies; the other four keep NULL in both, never just one
    // of the two.
    EXPECT_EQ(
        lines(**conn, kCopies),
        (Strings{"u-cancelled NULL NULL", "u-done 'Filme.mp4' 210000000", "u-failed NULL NULL",
                 "u-pending 'IMG_0001.jpg' 1200", "u-preparing NULL NULL", "u-retrying NULL NULL",
                 "u-uploading 'IMG_0002.jpg' 1300"}));
    EXPECT_EQ(lines(**conn, kVerdictCopies),
              (Strings{"1 'IMG_0001.jpg' 1200", "3 'Filme.mp4' 210000000"}));

    // The widened indexes replaced their old forms; the name and size orders have theirs.
    EXPECT_EQ(lines(**conn, kWidened), kWidenedNames);
    EXPECT_EQ(lines(**conn,
                    "SELECT name FROM sqlite_master WHERE name IN "
                    "('idx_uploads_page_name', 'idx_uploads_page_size') ORDER BY name"),
              (Strings{"idx_uploads_page_name", "idx_uploads_page_size"}));

    // A file measured again: every row of it follows.
    ASSERT_TRUE((*conn)->execute("UPDATE files SET file_size = 1250 WHERE id = 1", {}));
    // The statement above writes to files alone, yet the copy goes from 1200 to 1250 here and in
    // monitoring_files.
    EXPECT_EQ(lines(**conn, "SELECT quote(file_row_size) FROM uploads WHERE file_id = 1"),
              Strings{"1250"});
    EXPECT_EQ(lines(**conn, "SELECT quote(file_row_size) FROM monitoring_files WHERE file_id = 1"),
              Strings{"1250"});
  }

  namespace up = repositories::uploads_pagination;
  // With default parameters the page holds the three uploads that have copies; the four with NULL
  // copies are not listed.
  auto page = up::query_uploads_page(up::UploadsQueryParams{});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  Strings ids;
  for (const auto& item : page->items) ids.push_back(item.id);
  EXPECT_EQ(ids, (Strings{"u-uploading", "u-pending", "u-done"}));
  // By size the order is 1250, 1300, 210000000. By name u-done also comes last, although its copy
  // Filme.mp4 sorts before IMG_0001.jpg, so the name copy alone does not decide that order.
  for (const char* order_by : {"file_name", "file_size"}) {
    up::UploadsQueryParams by_copy;
    by_copy.order_by = order_by;
    by_copy.order_dir = "ASC";
    auto sorted = up::query_uploads_page(by_copy);
    ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
    // The list is reused, so ids from the page before must go first.
    ids.clear();
    for (const auto& item : sorted->items) ids.push_back(item.id);
    EXPECT_EQ(ids, (Strings{"u-pending", "u-uploading", "u-done"})) << order_by;
  }
  auto stats = up::get_uploads_stats(up::UploadsQueryParams{});
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ((*stats)[0], 3);
  // The sum holds 1250 and not 1200, so the total reads the size as it stands after the update.
  EXPECT_EQ((*stats)[5], 1250 + 1300 + 210000000);
  auto monitored = repositories::get_monitor_stats("501");
  ASSERT_TRUE(monitored.has_value()) << monitored.error();
  EXPECT_EQ(monitored->files_discovered, 2);
  // Files 1 and 3 give 1250 + 210000000. The ignored bytes below are file 3 alone, the row with
  // status in_server.
  EXPECT_EQ(monitored->bytes_discovered, 1250 + 210000000);
  EXPECT_EQ(monitored->bytes_ignored, 210000000);

  // The flag and the pool outlive the test, so both are put back; the flag goes first, so it is
  // not left up with no pool behind it.
  DATABASE_READY.store(false);
  (void)take_global_pool();
}

// A database whose copies are there already but whose status indexes are the narrow ones
// opens with them widened, and its statistics over every target read the same.
TEST(FileRowCopiesMigration, NarrowStatusIndexesAreWidenedOnce) {
  const auto file = test::fresh_dir("status-index-migration") / std::string(DB_FILE_NAME);
  {
    // Made as a first sign-in makes it (no cut-off for a new file), then given the old indexes.
    auto made = bootstrap_database_once(test::keeping_bootstrap_steps(), "1", file, false);
    ASSERT_TRUE(made.has_value()) << made.error();
    auto conn = (*made)->get();
    ASSERT_TRUE(conn.has_value());
    // The rows rely on ids handed out from 1 in an empty database: a.jpg is file 1, b.jpg is file
    // 2 and the monitoring is 1. Both indexes are rebuilt under their old names without the copy
    // columns, so a check by name would find nothing to do.
    ASSERT_TRUE((*conn)->execute_batch(
        "INSERT INTO targets (id, type, name) VALUES ('501', 'album', 'Formatura');"
        "INSERT INTO monitorings (target_id, root_path, status) VALUES ('501', '/f', 'active');"
        "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES "
        "('/f', 'a.jpg', '/f/a.jpg', 100), ('/f', 'b.jpg', '/f/b.jpg', 200);"
        "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) "
        "VALUES (1, '501', 1, '/f', 'valid'), (2, '501', 1, '/f', 'in_server');"
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, "
        "monitoring_id) VALUES ('u1', '501', 1, 'a.jpg', '/f/a.jpg', 100, 'done', 1), "
        "('u2', '501', 2, 'b.jpg', '/f/b.jpg', 200, 'pending', NULL);"
        "DROP INDEX idx_uploads_status_target_file;"
        "CREATE INDEX idx_uploads_status_target_file ON uploads (status, target_id, file_id);"
        "DROP INDEX idx_monitoring_files_status;"
        "CREATE INDEX idx_monitoring_files_status ON monitoring_files (status);"));
  }
  auto pool = bootstrap_database_once(test::keeping_bootstrap_steps(), "1", file, true);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  set_global_pool(*pool);
  DATABASE_READY.store(true);
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.has_value());
    // Two of the four names were narrowed above; the other two were left as the first bootstrap
    // made them, and the list must again be complete.
    EXPECT_EQ(lines(**conn, kWidened), kWidenedNames);
  }
  auto all = repositories::get_all_monitor_stats();
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->files_discovered, 2);
  // 100 + 200 from the two verdict rows. The ignored file is b.jpg, in_server, and the uploaded
  // one is u1.
  EXPECT_EQ(all->bytes_discovered, 300);
  EXPECT_EQ(all->files_ignored, 1);
  EXPECT_EQ(all->files_uploaded, 1);
  EXPECT_EQ(all->files_enqueued, 1);
  // These are the 200 bytes of u2, which counts as enqueued although its monitoring_id is NULL.
  EXPECT_EQ(all->bytes_enqueued, 200);
  namespace up = repositories::uploads_pagination;
  auto stats = up::get_uploads_stats(up::UploadsQueryParams{});
  ASSERT_TRUE(stats.has_value()) << stats.error();
  EXPECT_EQ((*stats)[0], 2);
  // Both uploads are counted, the finished and the pending one: 100 + 200.
  EXPECT_EQ((*stats)[5], 300);
  DATABASE_READY.store(false);
  (void)take_global_pool();
}

}  // namespace
}  // namespace tovrel::database
