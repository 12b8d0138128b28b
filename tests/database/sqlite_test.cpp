/*
 * Checks the SQLite wrapper on in-memory databases: the error texts it passes on, typed column
 * reads, transactions and the reuse of prepared statements. Each test opens its own connection
 * through memory, so no rows or cached statements carry over from one test to the next.
 */
#include "database/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

namespace tovrel::database {
namespace {

// A ":memory:" database belongs to its connection and disappears with it, so a test has to hold on
// to the returned connection.
Connection memory() {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Sqlite, ErrorsCarrySqliteWording) {
  auto c = memory();
  ASSERT_TRUE(
      c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)"));
  ASSERT_TRUE(c.execute("INSERT INTO t (name) VALUES (?)", {"a"}));
  auto dup = c.execute("INSERT INTO t (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.name");
  auto missing = c.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nowhere");
}

TEST(Sqlite, TypedReadsNameTheColumn) {
  auto c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (a INTEGER, target_id TEXT, big INTEGER)"));
  // 2^40 is beyond a 32-bit int, and the NULL goes into a text column; the reads below need both.
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?, ?, ?)", {7, nullptr, std::int64_t{1} << 40}));
  auto read = [&](auto fn) { return c.query_row<int>("SELECT a, target_id, big FROM t", {}, fn); };
  auto null_text = read([](const Row& r) -> std::expected<int, SqlError> {
    auto v = r.get<std::string>(1);
    if (!v) return std::unexpected(v.error());
    return 0;
  });
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().message, "Invalid column type Null at index: 1, name: target_id");
  // Reading 2^40 as int has to fail. Keeping only its low 32 bits would silently give 0.
  auto narrow = read([](const Row& r) -> std::expected<int, SqlError> { return r.get<int>(2); });
  ASSERT_FALSE(narrow);
  auto opt = c.query_row<std::optional<std::string>>(
      "SELECT target_id FROM t", {},
      [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  // No matching row is a success with an empty optional here, while query_scalar below reports it
  // as an error.
  auto none = c.query_optional<int>("SELECT a FROM t WHERE a = ?", {99},
                                    [](const Row& r) { return r.get<int>(0); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(c.query_scalar<int>("SELECT a FROM t WHERE a = 99").error().message,
            "Query returned no rows");
}

TEST(Sqlite, AbandonedTransactionRollsBack) {
  auto c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (x INTEGER)"));
  {
    // Never committed, so the insert is undone when tx is destroyed at the end of the block.
    auto tx = c.transaction(TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(c.in_transaction());
  {
    auto tx = c.transaction();
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto rows = c.query_map<std::int64_t>("SELECT x FROM t", {},
                                        [](const Row& r) { return r.get<std::int64_t>(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<std::int64_t>{2});
}

// A statement is kept for its next use unless it is bound to a long list of values: those
// come in one text per list length, and each kept copy would stay on the connection. Both
// kinds answer the same on every use.
TEST(Sqlite, KeepsStatementsButNotLongValueLists) {
  auto c = memory();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(c.execute("INSERT INTO t VALUES (?)", {i}));
  // Counts the prepared statements still open on the connection; passing null asks SQLite for the
  // first one.
  const auto statements = [&] {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s;
         s = sqlite3_next_stmt(c.raw(), s))
      ++n;
    return n;
  };
  // The limit lies between 32 and 33 bound values.
  const struct {
    int values;
    int kept;
  } cases[] = {{3, 1}, {32, 1}, {33, 0}, {90, 0}};
  for (const auto& kase : cases) {
    std::string sql = "SELECT count(*) FROM t WHERE id IN (?";
    Params params{1};
    for (int i = 2; i <= kase.values; ++i) {
      sql += ", ?";
      // The list becomes 1, 4, 6, 8 and so on, while the table holds 1 to 100. With 90 values it
      // runs to 180, and only 1 and the 49 even numbers from 4 to 100 match, hence the cap of 50.
      params.emplace_back(i * 2);
    }
    sql += ")";
    const int before = statements();
    // The second use must find the kept statement; otherwise the count would grow by two.
    for (int use = 0; use < 2; ++use) {
      auto n = c.query_scalar<std::int64_t>(sql, params);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, std::min(kase.values, 50)) << kase.values;
    }
    EXPECT_EQ(statements() - before, kase.kept) << kase.values;
  }
}

}  // namespace
}  // namespace tovrel::database
