// Every page of the monitored files, in every mode and sort, holds what the plain statement
// (joined with `files` and sorted whole, kept here as the reference) holds, on a table of
// databases: empty, one target, several targets, every status, equal sort keys. Ties are
// broken by the row's id, newest first, in both.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "interface/monitoring/files.hpp"
#include "support/queue_lists.hpp"
#include "support/statement_plans.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::monitoring {
namespace {

// Checks query_monitoring_files_page from two sides, its results and its query plans. reference()
// turns the same parameters into a count and a sorted SELECT; the parameterised tests run these on
// a connection of their own and compare them with the page's total, and in one test its rows too.
// The plan tests open and seed a separate database, gather the statements the page calls issue and
// search the plan text for index names and sorts. Page calls take parameters only, so a database
// has to be open and seeded before them.
constexpr std::string_view kReferenceMonitoringRows =
    "SELECT mf.file_id, f.full_path, f.file_name, mf.target_id, t.name AS target_name, "
    "mf.status, f.file_extension, f.file_size, mf.created_at, mf.root_path, mf.subfolder, "
    "f.media_type FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
    "LEFT JOIN targets t ON t.id = mf.target_id";
// The join stays although no column of `files` is counted: the search and media type conditions
// name f, and it drops the same rows as the inner join of the rows statement, so total and pages
// agree.
constexpr std::string_view kReferenceMonitoringCount =
    "SELECT COUNT(*) FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id";
// Lists the same twelve fields in the same order as the monitoring statement, since one collector
// reads both. The joins are LEFT so that an upload without a target, file or monitoring row still
// appears, with file_id 0 when it has none.
constexpr std::string_view kReferenceUploadRows =
    "SELECT COALESCE(u.file_id, 0) AS file_id, u.file_path, u.file_name, u.target_id, "
    "t.name AS target_name, u.status, u.file_extension, u.file_size, u.created_at, "
    "mf.root_path, u.subfolder, u.media_type FROM uploads u "
    "LEFT JOIN targets t ON t.id = u.target_id "
    "LEFT JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = u.target_id";

// One set of params serves both statements. `count` runs with it as it stands; `rows` needs two
// more values appended, first the limit, then the offset.
struct Reference {
  std::string count;
  std::string rows;
  database::Params params;
};

// The plain statement of a page: the mode's family, its conditions, one ORDER BY.
Reference reference(const MonitoringFilesQueryParams& p) {
  // Picks the table family: these two modes read monitoring_files, and any other mode reads
  // uploads. A mode that matches no condition below would list all the target's uploads.
  const bool files = p.mode == "discovered" || p.mode == "ignored";
  const std::string u = files ? "mf" : "u";
  std::vector<std::string> where{u + ".target_id = ?1"};
  database::Params params{p.target_id};
  if (p.mode == "ignored") where.emplace_back("mf.status != 'valid'");
  if (p.mode == "enqueued") where.emplace_back("u.status = 'pending'");
  if (p.mode == "uploaded") where.emplace_back("u.status = 'done'");
  if (p.mode == "uploading") where.emplace_back("u.status IN ('uploading', 'retrying')");
  if (p.mode == "failed") where.emplace_back("u.status = 'failed'");
  if (p.mode == "active") {
    where.emplace_back("u.status IN ('preparing', 'pending', 'uploading', 'retrying')");
  }
  // Appends the value before formatting, so params.size() is already the value's own placeholder
  // number. With the target at ?1, a status and then a search become ?2 and ?3; formatting first
  // would point each condition at the value before it.
  const auto bind = [&](const std::string& column, const std::string& op, std::string value) {
    params.emplace_back(std::move(value));
    where.push_back(fmt::format("{} {} ?{}", column, op, params.size()));
  };
  // The status filter counts only for the monitoring_files family. For upload modes it is ignored,
  // as the mode already fixes the statuses, and the page is expected to ignore it too.
  if (files && p.status) bind("mf.status", "=", *p.status);
  // The text is used as a LIKE pattern: IMG_01 is bound as %IMG_01%, in which the underscore
  // matches any single character.
  if (p.search) bind(files ? "f.file_name" : "u.file_name", "LIKE", "%" + *p.search + "%");
  if (p.media_type) bind(files ? "f.media_type" : "u.media_type", "=", *p.media_type);
  // Default sort, kept when order_by is none of the three names below.
  std::string column = files ? "mf.created_at" : "u.created_at";
  if (p.order_by == "status") column = u + ".status";
  if (p.order_by == "file_name") column = files ? "f.file_name" : "u.file_name";
  if (p.order_by == "file_size") column = files ? "f.file_size" : "u.file_size";
  const std::string condition = fmt::format("{}", fmt::join(where, " AND "));
  // First free placeholder, for the limit; the offset takes the next. With target and search
  // bound, n is 3, giving LIMIT ?3 OFFSET ?4. It is taken before params is moved into the result.
  const std::size_t n = params.size() + 1;
  return {
      fmt::format("{} WHERE {}",
                  files ? std::string(kReferenceMonitoringCount)
                        : std::string("SELECT COUNT(*) FROM uploads u"),
                  condition),
      fmt::format("{} WHERE {} ORDER BY {} {}, {} DESC LIMIT ?{} OFFSET ?{}",
                  files ? kReferenceMonitoringRows : kReferenceUploadRows, condition, column,
                  p.order_dir == "asc" ? "ASC" : "DESC", files ? "mf.file_id" : "u.id", n, n + 1),
      std::move(params)};
}

// Turns rows into JSON text, so that one vector comparison covers all the serialised fields and
// the order of the rows, and a failure prints readable values.
std::vector<std::string> dumps(const std::vector<MonitoringFileDetails>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.to_json().dump());
  return out;
}

// A page of four rows of target t0.
MonitoringFilesQueryParams small_page(const char* mode, const char* order_by, const char* order_dir,
                                      std::uint64_t page) {
  MonitoringFilesQueryParams p;
  p.target_id = "t0";
  p.mode = mode;
  p.per_page = 4;
  p.page = page;
  p.order_by = order_by;
  p.order_dir = order_dir;
  return p;
}

class FilesPageStatementsTest : public ::testing::TestWithParam<test::QueueListsShape> {
 protected:
  void SetUp() override {
    // The shape's name is part of the database name, so each shape opens under a name of its own.
    auto opened = test::UserDb::open("files-page-statements-" + GetParam().name);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
    auto c = db->conn();
    test::seed_queue_lists(*c, GetParam());
  }
  void TearDown() override { db.reset(); }

  // Optional because opening can fail and happens only in SetUp; TearDown resets it whether or not
  // it was filled.
  std::optional<test::UserDb> db;
};

TEST_P(FilesPageStatementsTest, EveryPageOfEveryModeMatchesTheSortedStatement) {
  struct Filter {
    std::optional<std::string> search, status, media_type;
  };
  const Filter filters[] = {{}, {"IMG_01", {}, {}}, {{}, "in_server", {}}, {{}, {}, "video"}};
  auto c = db->conn();
  // Runs one id past the target count, and still runs once, for t0, when the shape has no targets.
  for (int t = 0; t <= GetParam().targets; ++t) {
    for (const char* mode :
         {"discovered", "ignored", "enqueued", "uploaded", "uploading", "failed", "active"}) {
      for (const auto& filter : filters) {
        for (const char* order_by : {"created_at", "status", "file_name", "file_size"}) {
          // "DESC" in capitals goes through the reference's fallback: whatever is not exactly
          // "asc" sorts descending.
          for (const char* order_dir : {"asc", "DESC"}) {
            MonitoringFilesQueryParams p;
            p.target_id = fmt::format("t{}", t);
            p.mode = mode;
            // Must equal the 6 used below for the page count, the limit and the offset.
            p.per_page = 6;
            p.search = filter.search;
            p.status = filter.status;
            p.media_type = filter.media_type;
            p.order_by = order_by;
            p.order_dir = order_dir;
            const Reference ref = reference(p);
            const auto total = c->query_scalar<std::int64_t>(ref.count, ref.params);
            ASSERT_TRUE(total.has_value()) << ref.count;
            // Goes at least one page past the end. A total of 13 gives pages 1 to 4, holding 6, 6,
            // 1 and 0 rows; a total of 0 still asks for two empty pages.
            for (std::uint64_t page = 1; page <= static_cast<std::uint64_t>(*total) / 6 + 2;
                 ++page) {
              p.page = page;
              auto got = query_monitoring_files_page(p);
              ASSERT_TRUE(got.has_value()) << got.error();
              // The total must hold on pages past the end as well, where no row is returned.
              EXPECT_EQ(got->total, *total) << ref.rows;
              auto stmt = c->prepare(ref.rows);
              ASSERT_TRUE(stmt.has_value()) << ref.rows;
              // Copied for each page, because ref.params is reused and must not gather limits and
              // offsets. Page 3 appends 6 and 12, in the order of the last two placeholders.
              database::Params values = ref.params;
              values.emplace_back(std::int64_t{6});
              values.emplace_back(static_cast<std::int64_t>((page - 1) * 6));
              auto expected = collect_monitoring_file_details(*stmt, values);
              ASSERT_TRUE(expected.has_value()) << expected.error();
              ASSERT_EQ(dumps(got->items), dumps(*expected)) << ref.rows << " page " << page;
            }
          }
        }
      }
    }
  }
}

// The totals read kept counts; they follow status changes, verdict changes, inserts, deletes and
// the cascades of a deleted file.
TEST_P(FilesPageStatementsTest, TotalsFollowEveryKindOfWrite) {
  const char* writes[] = {
      "UPDATE uploads SET status = 'uploading' WHERE rowid % 3 = 0",
      "UPDATE monitoring_files SET status = 'in_server' WHERE rowid % 4 = 1",
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "SELECT 'added-' || id, id, 'x.jpg', '/x.jpg', 9, 'pending' FROM targets",
      "DELETE FROM files WHERE id % 5 = 0",
      "DELETE FROM monitoring_files WHERE rowid % 3 = 2",
      "UPDATE uploads SET status = 'done' WHERE status = 'pending'",
      "DELETE FROM uploads WHERE rowid % 2 = 0",
  };
  auto c = db->conn();
  // The writes build on one another with no reseeding between them, so their order matters: the
  // change from pending to done also takes the uploads inserted by the third write.
  for (const char* write : writes) {
    test::queue_lists_exec(*c, write);
    for (int t = 0; t <= GetParam().targets; ++t) {
      for (const char* mode :
           {"discovered", "ignored", "enqueued", "uploaded", "uploading", "failed", "active"}) {
        // The count has no ORDER BY, so both sorts must report the same total.
        for (const char* order_by : {"created_at", "status"}) {
          MonitoringFilesQueryParams p;
          p.target_id = fmt::format("t{}", t);
          p.mode = mode;
          p.per_page = 6;
          p.order_by = order_by;
          const Reference ref = reference(p);
          const auto total = c->query_scalar<std::int64_t>(ref.count, ref.params);
          ASSERT_TRUE(total.has_value()) << ref.count;
          auto got = query_monitoring_files_page(p);
          ASSERT_TRUE(got.has_value()) << got.error();
          EXPECT_EQ(got->total, *total) << ref.count << " after " << write;
        }
      }
    }
  }
}

// The target's monitored files in every order, and its queue in the default one, walk an
// index that holds what the page filters and sorts by.
TEST(FilesPagePlans, MonitoredFilesInEveryOrderReadIndexesAlone) {
  auto db = test::UserDb::open("files-page-plans", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    // The connection handle ends with this block, before the page calls turn to a pool opened with
    // one_connection().
    auto c = db->conn();
    test::seed_queue_lists(*c, test::queue_lists_shapes()[1]);
  }
  const auto plans = test::plans_of(db->pool(), [] {
    for (const char* mode : {"discovered", "ignored", "uploaded", "active"}) {
      const bool files =
          std::string_view(mode) == "discovered" || std::string_view(mode) == "ignored";
      for (const char* order_by : {"created_at", "status", "file_name", "file_size"}) {
        // Upload modes are held to index-only reads in the default order alone; their other sorts
        // have tests of their own below.
        if (!files && std::string_view(order_by) != "created_at") continue;
        for (const char* order_dir : {"asc", "DESC"}) {
          // With four rows a page, page 5 starts at offset 16, so a deep page is held to the same
          // plans as the first.
          for (std::uint64_t page : {1u, 5u}) {
            EXPECT_TRUE(query_monitoring_files_page(small_page(mode, order_by, order_dir, page))
                            .has_value());
          }
        }
      }
    }
  });
  // Keeps the next check from passing on an empty list. The loops make 40 page calls: 32 for the
  // two file modes and 8 for the two upload modes.
  ASSERT_GT(plans.size(), 10u);
  test::expect_indexes_alone(plans);
}

// The target's open and pending uploads by name or size walk the open uploads' index in the
// page's order at any depth: at most the rows of one name or size are sorted.
TEST(FilesPagePlans, OpenUploadsByNameOrSizeWalkTheirIndex) {
  auto db = test::UserDb::open("files-page-open-plans", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto c = db->conn();
    test::seed_queue_lists(*c, test::queue_lists_shapes()[1]);
  }
  for (const char* mode : {"enqueued", "active"}) {
    for (const auto& [order_by, index] : {std::pair{"file_name", "idx_uploads_open_target_name"},
                                          std::pair{"file_size", "idx_uploads_open_target_size"}}) {
      for (const char* order_dir : {"asc", "DESC"}) {
        const auto plans = test::plans_of(db->pool(), [&] {
          for (std::uint64_t page : {1u, 3u}) {
            EXPECT_TRUE(query_monitoring_files_page(small_page(mode, order_by, order_dir, page))
                            .has_value());
          }
        });
        int picks = 0;
        for (const auto& statement : plans) {
          // Only statements that mention page_row are held to the index; others issued by the
          // call, such as a count, are passed over. Were that name to leave the SQL, picks would
          // stay 0 and the check after the loop would fail.
          if (statement.sql.find("page_row") == std::string::npos) continue;
          ++picks;
          EXPECT_NE(statement.plan.find(index), std::string::npos) << statement.plan;
          // SQLite writes this text for a sort of the whole result. A sort of only the trailing
          // terms, here ids within an equal name or size, is worded differently and passes.
          EXPECT_EQ(statement.plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos)
              << mode << " " << order_by << " " << order_dir << "\n"
              << statement.plan;
        }
        EXPECT_GE(picks, 1) << mode << " " << order_by;
      }
    }
  }
}

// A queue page by status reads a status that is most of the uploads by walking the id index,
// and a small one by its status index and a sort.
TEST(FilesPagePlans, QueueByStatusWalksTheIdsOfALargeStatus) {
  auto db = test::UserDb::open("files-page-status-plans", test::one_connection());
  ASSERT_TRUE(db.has_value()) << db.error();
  {
    auto c = db->conn();
    test::seed_queue_lists(*c, test::queue_lists_shapes().back());
  }
  // The flag says whether the id index is expected. "uploaded" covers the single status done, so
  // sorting by status leaves only the id to order by, and walking the ids gives that order;
  // "active" spans four statuses.
  for (const auto& [mode, walks] : {std::pair{"uploaded", true}, std::pair{"active", false}}) {
    for (const char* order_dir : {"asc", "DESC"}) {
      const auto plans = test::plans_of(db->pool(), [&] {
        MonitoringFilesQueryParams p;
        p.target_id = "t0";
        p.mode = mode;
        p.per_page = 4;
        p.page = walks ? 2 : 1;
        p.order_by = "status";
        p.order_dir = order_dir;
        auto page = query_monitoring_files_page(p);
        // A failed ASSERT leaves only this lambda, so the checks on the plans below still run.
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_FALSE(page->items.empty());
      });
      int picks = 0;
      for (const auto& statement : plans) {
        if (statement.sql.find("page_row") == std::string::npos) continue;
        ++picks;
        // SQLite's own name for the index behind the first key or unique constraint of uploads.
        const bool walked = statement.plan.find("sqlite_autoindex_uploads_1") != std::string::npos;
        EXPECT_EQ(walked, walks) << mode << "\n" << statement.plan;
        if (walked) {
          // Stricter than the check for open uploads: no temporary tree of any kind, so not even a
          // partial sort.
          EXPECT_EQ(statement.plan.find("TEMP B-TREE"), std::string::npos) << statement.plan;
        }
      }
      EXPECT_EQ(picks, 1) << mode;
    }
  }
}

// The shape's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Databases, FilesPageStatementsTest,
                         ::testing::ValuesIn(test::queue_lists_shapes()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovrel::interface::monitoring
