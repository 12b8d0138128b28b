/*
 * Runs query_logs_page against a test database and checks its filters, date bounds, sorting,
 * paging, joined columns and error texts. Rows go in through the fixture's insert or seed and come
 * back through query, which turns a failed read into a test failure plus an empty page. The tables
 * of cases then compare the returned ids, their order where it is defined, and the total. The last
 * test calls query_logs_page directly, because there the error itself is the result, and it
 * dismantles the database step by step, so its order is fixed.
 */
#include "database/repositories/logs_pagination.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

// Pushes the page arithmetic past its range: with this page and 2 rows per page, (page - 1) *
// per_page no longer fits in 64 bits.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One row of the logs table. The fields stand in the order in which seed lists its values, so
// moving one shifts the meaning of those lists. An empty optional is stored as NULL.
struct Row_ {
  std::string id;
  std::string event_type;
  std::string level;
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> target_id;
  std::optional<std::int64_t> file_id;
  std::string created_at;
};

class LogsQueryTest : public test::UserDbTest {
 protected:
  // The base SetUp has to come first because it provides db. The log rows refer to targets t1 and
  // t2 and to file 1. The file insert names no id and relies on the first row of an empty table
  // getting 1.
  void SetUp() override {
    test::UserDbTest::SetUp();
    ASSERT_TRUE(db->conn()->execute_batch(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
        "INSERT INTO targets (id, type, name) VALUES ('t2', 'evento', 'Casamento');"
        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
        "  VALUES ('/fotos', 'a.jpg', '/fotos/a.jpg', 10);"));
  }

  void insert(const Row_& r) {
    // The values are bound in the order of the column list above them. A failed ASSERT leaves only
    // this helper: the test is marked as failed but carries on without the row.
    auto done = db->conn()->execute(
        "INSERT INTO logs (id, event_type, level, message, details, target_id, file_id, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, r.event_type, r.level, r.message, r.details, r.target_id, r.file_id, r.created_at});
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // A small varied set: levels, event types, targets, searchable texts and both time forms.
  void seed() {
    // The oldest row, hence last in the default order, and the only seeded one with a file. Its
    // details hold the number 50, which the "50%" search finds.
    insert({"a", "upload.completed", "info", "Upload success: IMG_0001.jpg",
            R"({"file_name":"IMG_0001.jpg","file_size":50})", "t1", 1, "2025-03-08 09:00:00"});
    // Here "b.jpg" occurs only in the details, so finding this row by that text shows that details
    // are searched as well as the message.
    insert({"b", "upload.failed", "error", "Upload error: timeout", R"({"file_name":"b.jpg"})",
            "t1", std::nullopt, "2025-03-09T10:00:00+00:00"});
    insert({"c", "monitoring.started", "info", "Monitoramento iniciado", std::nullopt, "t2",
            std::nullopt, "2025-03-10 11:00:00"});
    // The word "upload" stands only in the event type of this row. A search for it must not return
    // the row, since searches look at message and details.
    insert({"d", "upload.cancelled", "warning", "Cancelado 50 arquivos", R"({"file_name":"d"})",
            "t2", std::nullopt, "2025-03-11T12:00:00.250+00:00"});
    // The newest row, without target, file or details. It must survive the joins, and its capital
    // ABC is what the lower-case search "abc" has to find.
    insert({"e", "monitoring.error", "error", "Erro no monitoramento: ABC", std::nullopt,
            std::nullopt, std::nullopt, "2025-03-12 13:00:00"});
  }

  LogsPaginatedResult query(LogsQueryParams p) {
    // On failure the error text is reported and an empty page is returned, so callers can go on
    // comparing without reading a value that is not there.
    auto r = query_logs_page(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? std::move(*r) : LogsPaginatedResult{};
  }

  // Keeps the order of the page, so the result can be compared with an ordered list or be turned
  // into a set.
  static std::vector<std::string> ids(const LogsPaginatedResult& r) {
    std::vector<std::string> out;
    for (const auto& item : r.items) out.push_back(item.id);
    return out;
  }
};

// A hundred rows per page is more than the tests using this insert, so one page holds the complete
// result and its size equals the total.
LogsQueryParams all() { return LogsQueryParams{.page = 1, .per_page = 100}; }

TEST_F(LogsQueryTest, EachFilterAloneAndCombined) {
  seed();
  struct Case {
    std::string name;
    LogsQueryParams params;
    std::vector<std::string> ids;  // newest first
  };
  // Builds a query from all() and lets the setter change it, so a case names only the filters it
  // is about.
  auto p = [](auto set) {
    LogsQueryParams q = all();
    set(q);
    return q;
  };
  // An empty level is a real filter that matches no row, while an empty search returns all five.
  // The percent sign in "50%" acts as a wildcard: it finds d by its message and a by
  // "file_size":50, though neither contains the text "50%".
  const std::vector<Case> cases = {
      {"none", all(), {"e", "d", "c", "b", "a"}},
      {"level", p([](auto& q) { q.level = "error"; }), {"e", "b"}},
      {"level empty", p([](auto& q) { q.level = ""; }), {}},
      {"level case", p([](auto& q) { q.level = "ERROR"; }), {}},
      {"event type", p([](auto& q) { q.event_type = "upload.failed"; }), {"b"}},
      {"event type exact", p([](auto& q) { q.event_type = "upload"; }), {}},
      {"target", p([](auto& q) { q.target_id = "t2"; }), {"d", "c"}},
      {"target injected", p([](auto& q) { q.target_id = "t1' OR '1'='1"; }), {}},
      {"search message", p([](auto& q) { q.search = "timeout"; }), {"b"}},
      {"search case", p([](auto& q) { q.search = "abc"; }), {"e"}},
      {"search details", p([](auto& q) { q.search = "b.jpg"; }), {"b"}},
      {"search key", p([](auto& q) { q.search = "file_name"; }), {"d", "b", "a"}},
      {"search percent", p([](auto& q) { q.search = "50%"; }), {"d", "a"}},
      {"search underscore", p([](auto& q) { q.search = "IMG_0001"; }), {"a"}},
      {"search empty", p([](auto& q) { q.search = ""; }), {"e", "d", "c", "b", "a"}},
      {"from", p([](auto& q) { q.date_from = "2025-03-10"; }), {"e", "d", "c"}},
      {"to", p([](auto& q) { q.date_to = "2025-03-10"; }), {"c", "b", "a"}},
      {"blank bounds",
       p([](auto& q) {
         // A blank bound is not the same as an unset one: it shuts out every row.
         q.date_from = "";
         q.date_to = " ";
       }),
       {}},
      {"level and target",
       p([](auto& q) {
         // Level error alone gives e and b, target t1 alone gives b and a. Only b meets both.
         q.level = "error";
         q.target_id = "t1";
       }),
       {"b"}},
      {"search and range",
       p([](auto& q) {
         // The search finds a and b by message, and the range then drops a, which is from the 8th.
         q.search = "upload";
         q.date_from = "2025-03-09";
         q.date_to = "2025-03-11";
       }),
       {"b"}},
      {"all six",
       p([](auto& q) {
         // Row d meets each of the six conditions. Its time, 12:00:00.250 on the 11th, lies inside
         // the one-day range.
         q.level = "warning";
         q.event_type = "upload.cancelled";
         q.target_id = "t2";
         q.search = "50";
         q.date_from = "2025-03-11";
         q.date_to = "2025-03-11";
       }),
       {"d"}},
      {"all six, one off",
       p([](auto& q) {
         q.level = "warning";
         q.event_type = "upload.cancelled";
         // The only difference from the case before: d belongs to t2, so a single unmet filter is
         // enough to empty the result.
         q.target_id = "t1";
         q.search = "50";
         q.date_from = "2025-03-11";
         q.date_to = "2025-03-11";
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = query(c.params);
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(r.total, static_cast<std::int64_t>(c.ids.size()));
  }
}

// Date bounds compare instants: rows in both stored forms on and around the boundary day.
TEST_F(LogsQueryTest, DateBoundsCoverWholeDaysInBothForms) {
  // Comparing the stored texts would go wrong here. The text of late-offset begins with the 11th
  // although its instant is on the 10th, and before-offset begins with the 10th although it
  // belongs to the 9th.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"before-db", "2025-03-09 23:59:59"},
      {"before-rfc", "2025-03-09T23:59:59.900+00:00"},
      {"before-offset", "2025-03-10T00:30:00+01:00"},  // 23:30 on the 9th
      {"start-db", "2025-03-10 00:00:00"},
      {"start-rfc", "2025-03-10T00:00:00+00:00"},
      {"noon-db", "2025-03-10 12:00:00"},
      {"noon-rfc", "2025-03-10T12:00:00+00:00"},
      {"late-db", "2025-03-10 23:59:59"},
      {"late-rfc", "2025-03-10T23:59:59.999999+00:00"},
      {"late-offset", "2025-03-11T01:00:00+02:00"},  // 23:00 on the 10th
      {"after-db", "2025-03-11 00:00:00"},
      {"after-rfc", "2025-03-11T00:00:00+00:00"},
  };
  // The other columns are the same in each row, so only the time can decide which rows a case
  // returns.
  for (const auto& [id, at] : rows)
    insert({id, "upload", "info", "m", std::nullopt, "t1", std::nullopt, at});

  // The expected rows for the whole of the 10th in UTC, from midnight up to 23:59:59.999999.
  const std::set<std::string> day = {"start-db", "start-rfc", "noon-db",    "noon-rfc",
                                     "late-db",  "late-rfc",  "late-offset"};
  const std::set<std::string> before = {"before-db", "before-rfc", "before-offset"};
  const std::set<std::string> after = {"after-db", "after-rfc"};
  // Returns the union of the given sets, so a case can be put together from whole groups and
  // single ids.
  auto join = [](std::initializer_list<std::set<std::string>> parts) {
    std::set<std::string> out;
    for (const auto& s : parts) out.insert(s.begin(), s.end());
    return out;
  };
  struct Case {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::set<std::string> ids;
  };
  // A bound that is only a date covers its whole day, so as an upper bound the 10th keeps late-rfc
  // and leaves out after-db at midnight. Both ends are inclusive: an upper bound of 23:00 UTC
  // still takes late-offset. 13:00+01:00 and 12:00:00 are the same instant, so that range holds
  // just the two noon rows.
  const std::vector<Case> cases = {
      {std::nullopt, "2025-03-10", join({before, day})},
      {"2025-03-10", std::nullopt, join({day, after})},
      {"2025-03-10", "2025-03-10", day},
      {"2025-03-11", "2025-03-10", {}},
      // a bound with a time is used as given
      {std::nullopt, "2025-03-10 12:00:00",
       join({before, {"start-db", "start-rfc", "noon-db", "noon-rfc"}})},
      {std::nullopt, "2025-03-10T12:00:00+00:00",
       join({before, {"start-db", "start-rfc", "noon-db", "noon-rfc"}})},
      {"2025-03-10T12:00:00Z", "2025-03-10T23:00:00+00:00", {"noon-db", "noon-rfc", "late-offset"}},
      {"2025-03-10T13:00:00+01:00", "2025-03-10 12:00:00", {"noon-db", "noon-rfc"}},
      // text SQLite cannot read as a time matches nothing
      {std::nullopt, "10/03/2025", {}},
      {"10/03/2025", std::nullopt, {}},
      // an empty or blank bound is a bound that no instant meets
      {std::nullopt, "", {}},
      {" ", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} .. {}", c.from.value_or("-"), c.to.value_or("-")));
    auto p = all();
    p.date_from = c.from;
    p.date_to = c.to;
    const auto r = query(p);
    const auto got = ids(r);
    // Compared as sets because several rows share an instant, such as noon-db and noon-rfc, and no
    // order between them is expected.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.ids);
    EXPECT_EQ(r.total, static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST_F(LogsQueryTest, SortsOnlyByWhitelistedColumns) {
  seed();
  struct Case {
    std::optional<std::string> by;
    std::optional<std::string> dir;
    std::vector<std::string> ids;
  };
  // An unknown column falls back to created_at but keeps the direction, so file_name with ASC
  // gives the oldest first. The direction must be exactly ASC to sort upwards; "asc" gives the
  // newest first, like no direction at all.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"e", "d", "c", "b", "a"}},
      {"created_at", "ASC", {"a", "b", "c", "d", "e"}},
      {"created_at", "asc", {"e", "d", "c", "b", "a"}},
      {"level", "ASC", {}},  // checked by level below
      {"event_type", "ASC", {"e", "c", "d", "a", "b"}},
      {"event_type", "DESC", {"b", "a", "d", "c", "e"}},
      {"file_name", "ASC", {"a", "b", "c", "d", "e"}},
      {"Level", std::nullopt, {"e", "d", "c", "b", "a"}},
      {"created_at; DROP TABLE logs", "ASC; --", {"e", "d", "c", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by.value_or("-") + " " + c.dir.value_or("-"));
    auto p = all();
    p.order_by = c.by;
    p.order_dir = c.dir;
    const auto r = query(p);
    // Two rows are errors and two are infos. The order inside such a tie is not fixed by the
    // level, so the levels are compared instead of the ids.
    if (c.by == "level") {
      std::vector<std::string> levels;
      for (const auto& item : r.items) levels.push_back(item.level);
      EXPECT_EQ(levels, (std::vector<std::string>{"error", "error", "info", "info", "warning"}));
      continue;
    }
    EXPECT_EQ(ids(r), c.ids);
  }
  // The rows are still there after the case whose column name carries a DROP TABLE.
  EXPECT_EQ(query(all()).total, 5);
}

TEST_F(LogsQueryTest, PagingEdges) {
  // One row per minute, with r00 the oldest and r44 the newest. The zero padding keeps both id and
  // time two digits wide.
  for (int i = 0; i < 45; ++i) {
    insert({fmt::format("r{:02}", i), "upload", "info", "m", std::nullopt, "t1", std::nullopt,
            fmt::format("2025-03-10 10:{:02}:00", i)});
  }
  struct Case {
    std::uint64_t page;
    std::uint64_t per_page;
    std::size_t items;
    std::uint64_t total_pages;
    std::optional<std::string> first;
  };
  // Page counts round up: 45 rows at 20 per page make 3 pages, at 2 per page 23. Page 3 of 20
  // skips 40 rows and so starts at r04. Page 0 reads the same rows as page 1, and a page size of 0
  // gives no items and no pages.
  const std::vector<Case> cases = {
      {1, 20, 20, 3, "r44"},
      {3, 20, 5, 3, "r04"},
      {4, 20, 0, 3, std::nullopt},
      {0, 20, 20, 3, "r44"},
      {1, 0, 0, 0, std::nullopt},
      {1, 45, 45, 1, "r44"},
      {2, 44, 1, 2, "r00"},
      {1, kU64Max, 45, 1, "r44"},         // the limit is capped, the page count saturates
      {2, kU64Max, 0, 1, std::nullopt},   // offset beyond i64: an empty page
      {kU64Max, 2, 0, 23, std::nullopt},  // offset overflows: an empty page
      {kU64Max, kU64Max, 0, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} per_page {}", c.page, c.per_page));
    const auto r = query(LogsQueryParams{.page = c.page, .per_page = c.per_page});
    EXPECT_EQ(r.total, 45);
    // The page and its size come back as requested, so page 0 is reported as 0 although the first
    // page was read.
    EXPECT_EQ(r.page, c.page);
    EXPECT_EQ(r.per_page, c.per_page);
    EXPECT_EQ(r.total_pages, c.total_pages);
    // Has to stop the test on a mismatch, because front() below must not be called on an empty
    // list.
    ASSERT_EQ(r.items.size(), c.items);
    if (c.first) {
      EXPECT_EQ(r.items.front().id, *c.first);
    }
  }
}

TEST_F(LogsQueryTest, JoinsTargetAndFile) {
  seed();
  const auto r = query(all());
  // Five rows must come back even though e has neither target nor file. A join that required a
  // match would lose it.
  ASSERT_EQ(r.items.size(), 5u);
  // Newest first puts a at the end and e at the front.
  const auto& a = r.items.back();
  EXPECT_EQ(a.target_name, "Formatura");
  EXPECT_EQ(a.file_id, 1);
  EXPECT_EQ(a.file_path, "/fotos/a.jpg");
  EXPECT_EQ(a.file_name, "a.jpg");
  EXPECT_EQ(a.details, R"({"file_name":"IMG_0001.jpg","file_size":50})");
  EXPECT_EQ(a.created_at, "2025-03-08 09:00:00");
  const auto& e = r.items.front();
  EXPECT_EQ(e.target_id, std::nullopt);
  EXPECT_EQ(e.target_name, std::nullopt);
  EXPECT_EQ(e.file_id, std::nullopt);
  EXPECT_EQ(e.file_path, std::nullopt);
  EXPECT_EQ(e.file_name, std::nullopt);
  EXPECT_EQ(e.details, std::nullopt);
}

TEST_F(LogsQueryTest, Failures) {
  seed();
  // id is a TEXT primary key, which SQLite lets be NULL.
  ASSERT_TRUE(
      db->conn()->execute("INSERT INTO logs (id, event_type, level, message, created_at) "
                          "VALUES (NULL, 'upload', 'info', 'm', '2025-03-01 00:00:00')"));
  // One row that cannot be read fails the whole query; it is not skipped, and the other five are
  // not returned.
  const auto unreadable = query_logs_page(all());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(),
            "Erro ao coletar resultados: Invalid column type Null at index: 0, name: id");

  // The two stages give different texts. After the pool is retired the message carries a prefix
  // about getting the connection, and after db is reset it is the bare text. The retire call goes
  // through db, so it has to come before the reset.
  ASSERT_TRUE(db->pool()->retire(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(query_logs_page(all()).error(),
            "Erro ao obter conexão: " + std::string(NOT_INITIALIZED_TEXT));
  db.reset();
  EXPECT_EQ(query_logs_page(all()).error(), std::string(NOT_INITIALIZED_TEXT));
}

}  // namespace
}  // namespace tovrel::database::repositories
