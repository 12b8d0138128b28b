// A page of a large list gives back what reading it left behind: the idle connections' page
// caches (and the allocator's free heap), at most once every few seconds, and a large page read
// sooner has them given back by the next page after that; a small list's page keeps them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "interface/monitoring/files.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::monitoring {
namespace {

// Bytes of page cache the pool's idle connection holds.
int idle_cache_bytes(const database::PoolHandle& pool) {
  auto conn = pool->get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return -1;
  int used = 0;
  int highwater = 0;
  sqlite3_db_status((*conn)->raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

// Verdict rows of `files` photos of target `target`, ids from `first`.
void seed(database::Connection& c, const std::string& target, int first, int files) {
  ASSERT_TRUE(c.execute_batch(fmt::format(
      "INSERT INTO targets (id, type, name) VALUES ('{0}', 'album', 'A {0}');"
      "WITH RECURSIVE n(i) AS (SELECT {1} UNION ALL SELECT i + 1 FROM n WHERE i < {2}) "
      "INSERT INTO files (id, directory_path, file_name, full_path, file_size) "
      "SELECT i, '/f', 'IMG_' || i || '.jpg', '/f/IMG_' || i || '.jpg', i FROM n;"
      "INSERT INTO monitoring_files (file_id, target_id, root_path, status, file_row_name, "
      "file_row_size) SELECT id, '{0}', '/f', 'valid', file_name, file_size FROM files "
      "WHERE id >= {1};",
      target, first, first + files - 1)))
      << target;
}

MonitoringFilesQueryParams page_of(const std::string& target, std::uint64_t page) {
  MonitoringFilesQueryParams p;
  p.target_id = target;
  p.mode = "discovered";
  p.page = page;
  p.per_page = 50;
  p.order_by = "file_name";
  return p;
}

TEST(PageMemory, APageOfALargeListGivesTheCachesBackAtMostEverySoOften) {
  auto db = test::UserDb::open("page-memory", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto c = db->conn();
    seed(*c, "large", 1, static_cast<int>(database::LARGE_PAGE_ROWS));
    seed(*c, "small", 100'000, 200);
  }
  // The last give-back after a page an hour ago, whatever earlier tests did.
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(database::give_memory_back_after_page(database::LARGE_PAGE_ROWS,
                                                    now - std::chrono::hours(1)));

  // A small list's page keeps what it read.
  ASSERT_TRUE(query_monitoring_files_paginated(page_of("small", 2)).has_value());
  const int kept = idle_cache_bytes(db->pool());
  EXPECT_GT(kept, 0);

  // A deep page of the large list reads far more, and gives it back once answered.
  auto deep = query_monitoring_files_paginated(page_of("large", 150));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  ASSERT_EQ(deep->total, database::LARGE_PAGE_ROWS);
  ASSERT_EQ(deep->items.size(), 50u);
  EXPECT_LT(idle_cache_bytes(db->pool()), kept);

  // Within the spacing the next large page keeps its pages.
  ASSERT_TRUE(query_monitoring_files_paginated(page_of("large", 120)).has_value());
  const int owed = idle_cache_bytes(db->pool());
  EXPECT_GT(owed, kept);

  // The next page once the spacing has passed, a small list's, gives back what that one kept;
  // the one after it owes nothing and keeps its pages.
  const auto later = std::chrono::steady_clock::now() + database::PAGE_GIVE_BACK_SPACING;
  EXPECT_TRUE(database::give_memory_back_after_page(200, later));
  EXPECT_LT(idle_cache_bytes(db->pool()), owed);
  EXPECT_FALSE(
      database::give_memory_back_after_page(200, later + database::PAGE_GIVE_BACK_SPACING));
}

}  // namespace
}  // namespace tovrel::interface::monitoring
