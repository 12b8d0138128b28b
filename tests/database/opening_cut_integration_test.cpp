// A first opening of an older user database cut short after any statement of a column step (a
// failure there, or a disk that fills), then a normal opening: every statistic and page total
// answers as for the same database opened without a cut. A database an older opening already
// left with empty copies is filled at its next start.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "interface/monitoring/files.hpp"
#include "support/database/pool_slot.hpp"
#include "support/older_database.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database::opening_cut {
namespace {

namespace up = repositories::uploads_pagination;

// The fixture's database as the program wrote it before failures kept whether a retry helps and
// before the copies of the file rows; 3,000 more files, each with a verdict and an upload.
constexpr std::string_view kOlderShape = R"sql(
DROP INDEX idx_uploads_failed_retryable;
DROP INDEX idx_uploads_target_failed_retryable;
ALTER TABLE uploads DROP COLUMN retryable_error;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
INSERT INTO files (id, directory_path, file_name, full_path, file_size, media_type)
SELECT 100 + i, '/fotos', printf('IMG_%05d.jpg', i), printf('/fotos/IMG_%05d.jpg', i), 1000 + i,
       'photo' FROM n;
INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status)
SELECT id, '501', 1, '/fotos',
       CASE id % 4 WHEN 0 THEN 'valid' WHEN 1 THEN 'in_server' WHEN 2 THEN 'duplicated'
       ELSE 'valid' END
FROM files WHERE id >= 100;
INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, media_type,
                     monitoring_id, status, error)
SELECT printf('g-%05d', id), '501', id, file_name, full_path, file_size, 'photo', 1,
       CASE id % 5 WHEN 0 THEN 'pending' WHEN 1 THEN 'done' WHEN 2 THEN 'failed'
       WHEN 3 THEN 'uploading' ELSE 'cancelled' END,
       CASE id % 10 WHEN 2 THEN 'HTTP 422' WHEN 7 THEN 'HTTP 503' END
FROM files WHERE id >= 100;
)sql";

// What a start left behind when it added the copies and stopped before filling them.
constexpr std::string_view kEmptyCopies = R"sql(
ALTER TABLE monitoring_files ADD COLUMN file_row_name TEXT;
ALTER TABLE monitoring_files ADD COLUMN file_row_size INTEGER;
ALTER TABLE uploads ADD COLUMN file_row_name TEXT;
ALTER TABLE uploads ADD COLUMN file_row_size INTEGER;
)sql";

// Permanent failures the back-fill marks: the fixture's missing file and the 300 "HTTP 422".
constexpr std::int64_t kPermanentFailures = 301;

void write_older_database(const std::filesystem::path& file, std::string_view extra = "") {
  auto old = Connection::open(file);
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(old->execute_batch("PRAGMA journal_mode=WAL;"));
  ASSERT_TRUE(old->execute_batch(test::older_database_sql()));
  auto shaped = old->execute_batch(kOlderShape);
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message;
  if (!extra.empty()) {
    auto r = old->execute_batch(extra);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // No free pages: a disk that takes no more pages fails the first write that grows the file.
  ASSERT_TRUE(old->execute_batch("VACUUM"));
}

// Everything the lists and counters show, read through the program's own commands.
struct Answers {
  up::UploadsStats stats{};
  std::int64_t page_total = -1;
  std::int64_t search_total = -1;
  std::vector<std::string> first_page;
  repositories::MonitorStats target;
  repositories::MonitorStats all;
  std::vector<std::int64_t> file_totals;  // per monitored-files list
  // Plain counts over the rows, joined to their file rows.
  std::int64_t listed = -1;
  std::int64_t listed_bytes = -1;
  std::int64_t permanent = -1;

  bool operator==(const Answers&) const = default;
};

std::int64_t plain(Connection& c, std::string_view sql) {
  auto n = c.query_scalar<std::int64_t>(sql);
  EXPECT_TRUE(n.has_value()) << sql;
  return n.value_or(-1);
}

Answers read_answers(const PoolHandle& pool) {
  Answers a;
  auto stats = up::get_uploads_stats(up::UploadsQueryParams{});
  EXPECT_TRUE(stats.has_value());
  if (stats) a.stats = *stats;
  auto page = up::query_uploads_page(up::UploadsQueryParams{});
  EXPECT_TRUE(page.has_value());
  if (page) {
    a.page_total = page->total;
    for (const auto& item : page->items) a.first_page.push_back(item.id);
  }
  up::UploadsQueryParams search;
  search.search = "IMG_0";
  auto found = up::query_uploads_page(search);
  EXPECT_TRUE(found.has_value());
  if (found) a.search_total = found->total;
  a.target = repositories::get_monitor_stats("501").value_or(repositories::MonitorStats{});
  a.all = repositories::get_all_monitor_stats().value_or(repositories::MonitorStats{});
  for (const char* mode : {"discovered", "ignored", "enqueued", "uploaded", "failed"}) {
    interface::monitoring::MonitoringFilesQueryParams params;
    params.target_id = "501";
    params.mode = mode;
    params.page = 1;
    params.per_page = 50;
    auto files = interface::monitoring::query_monitoring_files_paginated(params);
    EXPECT_TRUE(files.has_value()) << mode << ": " << (files ? "" : files.error());
    a.file_totals.push_back(files ? files->total : -1);
  }
  auto conn = pool->get();
  EXPECT_TRUE(conn.has_value());
  if (conn) {
    a.listed = plain(**conn, "SELECT count(*) FROM uploads u JOIN files f ON f.id = u.file_id");
    a.listed_bytes =
        plain(**conn, "SELECT sum(f.file_size) FROM uploads u JOIN files f ON f.id = u.file_id");
    a.permanent = plain(
        **conn, "SELECT count(*) FROM uploads WHERE status = 'failed' AND retryable_error = 0");
  }
  return a;
}

// Opens the file as a normal start does and reads its answers.
Answers open_normally(const std::filesystem::path& file) {
  auto pool = bootstrap_database_once(test::keeping_bootstrap_steps(), "1", file, true);
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error());
  if (!pool) return {};
  set_global_pool(*pool);
  DATABASE_READY.store(true);
  Answers a = read_answers(*pool);
  DATABASE_READY.store(false);
  (void)take_global_pool();
  return a;
}

// The answers of the older database opened once, without a cut.
const Answers& uncut() {
  static const Answers answers = [] {
    const auto file = test::fresh_dir("opening-uncut") / std::string(DB_FILE_NAME);
    write_older_database(file);
    return open_normally(file);
  }();
  return answers;
}

// Once a statement whose text starts with `after` has run, every statement the connection
// prepares fails, its own clean-up too: the opening stops there as if the process were killed,
// and what the open transaction had not committed goes when the connection closes.
struct CutAfter {
  std::string after;
  bool ran = false;
  bool cut = false;

  static int on_trace(unsigned type, void* self, void* stmt, void*) {
    auto* c = static_cast<CutAfter*>(self);
    if (type != SQLITE_TRACE_PROFILE || c->ran) return 0;
    std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    sql.remove_prefix(std::min(sql.find_first_not_of(" \n"), sql.size()));
    c->ran = sql.starts_with(c->after);
    return 0;
  }
  static int on_authorize(void* self, int, const char*, const char*, const char*, const char*) {
    auto* c = static_cast<CutAfter*>(self);
    if (!c->ran) return SQLITE_OK;
    c->cut = true;
    return SQLITE_DENY;
  }
};

struct Case {
  const char* name;
  const char* after;    // the cut's statement, or none for a full disk
  int spare_pages;      // pages the disk still takes (a full disk only)
  const char* failure;  // what the cut opening answered (a full disk only)
};

TEST(OpeningCut, ANormalStartAfterACutAnswersAsWithoutIt) {
  const Answers& expected = uncut();
  // Not the trivial answers: rows are listed, files found and ignored, failures marked.
  ASSERT_EQ(expected.listed, 3003);
  ASSERT_EQ(expected.stats[0], expected.listed);
  ASSERT_EQ(expected.page_total, expected.listed);
  ASSERT_EQ(expected.stats[5], expected.listed_bytes);
  ASSERT_EQ(expected.target.files_discovered, 3000);
  ASSERT_GT(expected.target.files_ignored, 700);
  ASSERT_EQ(expected.permanent, kPermanentFailures);

  const Case cases[] = {
      {"verdict name column", "ALTER TABLE monitoring_files ADD COLUMN file_row_name", -1, nullptr},
      {"verdict size column", "ALTER TABLE monitoring_files ADD COLUMN file_row_size", -1, nullptr},
      {"verdict copies filled", "UPDATE monitoring_files SET file_row_name", -1, nullptr},
      {"retry flag column", "ALTER TABLE uploads ADD COLUMN retryable_error", -1, nullptr},
      {"retry flag back-fill", "UPDATE uploads SET retryable_error", -1, nullptr},
      {"upload name column", "ALTER TABLE uploads ADD COLUMN file_row_name", -1, nullptr},
      {"upload size column", "ALTER TABLE uploads ADD COLUMN file_row_size", -1, nullptr},
      {"upload copies filled", "UPDATE uploads SET file_row_name", -1, nullptr},
      {"full disk", nullptr, 0, "Erro ao preencher cópias de files em monitoring_files: "},
      {"nearly full disk", nullptr, 25, "Erro ao preencher cópias de files em uploads: "},
      {"disk full after the columns", nullptr, 40, "Erro ao criar monitoring_files: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = test::fresh_dir("opening-cut") / std::string(DB_FILE_NAME);
    write_older_database(file);

    CutAfter cut{c.after ? c.after : ""};
    BootstrapSteps cutting = test::keeping_bootstrap_steps();
    cutting.open_database = [&](const std::filesystem::path& db_file) {
      PoolSettings settings;
      settings.max_connections = 1;
      if (c.spare_pages >= 0) {
        auto probe = Connection::open(db_file);
        const auto pages = probe ? probe->query_scalar<std::int64_t>("PRAGMA page_count") : 0;
        settings.preferred_setup +=
            fmt::format("\nPRAGMA max_page_count={};", pages.value_or(0) + c.spare_pages);
      }
      auto pool = init_database(db_file, settings);
      if (pool && c.after) {
        auto conn = (*pool)->get();
        if (conn) {
          sqlite3_trace_v2((*conn)->raw(), SQLITE_TRACE_PROFILE, CutAfter::on_trace, &cut);
          sqlite3_set_authorizer((*conn)->raw(), CutAfter::on_authorize, &cut);
        }
      }
      return pool;
    };
    auto first = init_database_with_reset_on_failure(cutting, "1", file, true);
    (void)take_global_pool();
    ASSERT_FALSE(first.has_value());
    if (c.after) {
      EXPECT_TRUE(cut.cut) << first.error();
    } else {
      EXPECT_NE(first.error().find(c.failure), std::string::npos) << first.error();
      EXPECT_NE(first.error().find("database or disk is full"), std::string::npos);
    }

    EXPECT_EQ(open_normally(file), expected);
  }
}

TEST(OpeningCut, CopiesLeftEmptyAreFilledAtTheNextStart) {
  const Answers& expected = uncut();
  struct Left {
    const char* name;
    bool opened_since;  // a start of the older build counted and listed the empty copies
  };
  for (const Left& left : {Left{"columns only", false}, Left{"opened since", true}}) {
    SCOPED_TRACE(left.name);
    const auto file = test::fresh_dir("opening-empty-copies") / std::string(DB_FILE_NAME);
    write_older_database(file, kEmptyCopies);
    if (left.opened_since) {
      // Emptied again under the kept counts' triggers, as they stood after such a start.
      (void)open_normally(file);
      auto conn = Connection::open(file);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->execute_batch(
          "UPDATE monitoring_files SET file_row_name = NULL, file_row_size = NULL;"
          "UPDATE uploads SET file_row_name = NULL, file_row_size = NULL;"));
      ASSERT_EQ(conn->query_scalar<std::int64_t>(
                    "SELECT count(*) FROM uploads WHERE file_row_size IS NOT NULL"),
                0);
    }
    EXPECT_EQ(open_normally(file), expected);
  }
}

}  // namespace
}  // namespace tovrel::database::opening_cut
