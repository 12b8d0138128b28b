/*
 * Runs save_logs and query_system_logs_paginated against a real SQLite file and checks what is
 * stored, paged, filtered and refused. The fixture opens a pool and creates the tables before a
 * test body starts. Entries are built with entry(), written as a batch, then read back newest
 * first, either through all() or with a test's own query parameters. Failures come back as error
 * text whose Portuguese prefix tells which step failed, so the tests pin that prefix.
 */
#include "database/repositories/logging.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "database/schema.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database::repositories {
namespace {

struct SystemLogs : ::testing::Test {
  PoolHandle pool;

  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs without an
    // open pool and its tables.
    auto opened = Pool::open(test::fresh_dir("db") / "tovrel.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(create_all_tables(conn->get()).has_value());
  }

  // Leaves the optional parts unset, so a test adds just the ones it examines. Nothing is
  // validated here, which lets tests pass a level such as 7 or a timestamp such as "t1".
  LogEntry entry(std::string timestamp, int level, std::string message) {
    LogEntry e;
    e.timestamp = std::move(timestamp);
    e.level = level;
    e.message = std::move(message);
    return e;
  }

  std::vector<LogRecord> all() {
    SystemLogsQueryParams p;
    // 500 is the largest page the query grants, as the paging test shows with 10000, so this
    // helper sees the whole table only while it holds at most 500 rows.
    p.per_page = 500;
    auto r = query_system_logs_paginated(pool, p);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->items : std::vector<LogRecord>{};
  }
};

TEST_F(SystemLogs, StoresEntriesAsGiven) {
  auto full = entry("2025-03-01T10:00:00.5+00:00", 3, "[Worker] falhou");
  full.correlation_id = "c-1";
  full.user_id = "u-1";
  full.metadata = nlohmann::json::parse(R"({"b": 1, "a": {"d": 2, "c": "x y"}})");
  full.error = ErrorInfo{"TypeError", "x is undefined", std::nullopt};
  full.context = ContextInfo{"upload", "send", "upload.ts", 12};
  auto bare = entry("2025-03-01T09:00:00+00:00", 2, "aviso");
  // The same entry goes in twice without an id of its own, so two rows with different ids must
  // result. The empty batch after it succeeds and adds nothing.
  ASSERT_TRUE(save_logs(pool, {full, bare, bare}).has_value());
  ASSERT_TRUE(save_logs(pool, {}).has_value());

  const auto rows = all();
  ASSERT_EQ(rows.size(), 3u);
  const auto& f = rows[0];  // newest first
  EXPECT_EQ(f.timestamp, "2025-03-01T10:00:00.5+00:00");
  EXPECT_EQ(f.level, 3);
  EXPECT_EQ(f.message, "[Worker] falhou");
  EXPECT_EQ(f.correlation_id, "c-1");
  EXPECT_EQ(f.user_id, "u-1");
  // Metadata comes back as compact text with sorted keys, since nlohmann::json keeps object
  // members in key order: b, a in the input turns into a, b, while the space inside "x y" stays.
  EXPECT_EQ(f.metadata, R"({"a":{"c":"x y","d":2},"b":1})");
  EXPECT_EQ(f.error_name, "TypeError");
  EXPECT_EQ(f.error_message, "x is undefined");
  EXPECT_EQ(f.error_stack, std::nullopt);
  EXPECT_EQ(f.context_service, "upload");
  EXPECT_EQ(f.context_function, "send");
  EXPECT_EQ(f.context_file, "upload.ts");
  EXPECT_EQ(f.context_line, 12);
  EXPECT_FALSE(f.created_at.empty());
  // No context part: NULL, not the column default.
  EXPECT_EQ(rows[1].context_service, std::nullopt);
  EXPECT_EQ(rows[1].metadata, std::nullopt);
  EXPECT_EQ(rows[1].error_name, std::nullopt);
  EXPECT_EQ(rows[1].id.size(), 36u);
  EXPECT_NE(rows[1].id, rows[2].id);
}

TEST_F(SystemLogs, BatchStopsAtTheFirstFailure) {
  // Level 7 breaks a CHECK constraint. Earlier entries of the batch are not rolled back, so
  // "primeiro" stays, while the entry after the refused one is not stored.
  auto result = save_logs(pool, {entry("t1", 2, "primeiro"), entry("t2", 7, "nível inválido"),
                                 entry("t3", 3, "terceiro")});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Erro ao inserir log: CHECK constraint failed"))
      << result.error();
  const auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message, "primeiro");
}

TEST_F(SystemLogs, PagesAreClampedToWhatExists) {
  std::vector<LogEntry> batch;
  // The seconds are padded to two digits, so text order and time order agree and "linha 44" is the
  // newest row.
  for (int i = 0; i < 45; ++i) {
    batch.push_back(
        entry(fmt::format("2025-03-01T10:00:{:02}+00:00", i), 2, fmt::format("linha {}", i)));
  }
  ASSERT_TRUE(save_logs(pool, batch).has_value());

  struct Case {
    std::int64_t page, per_page;
    std::int64_t want_page, want_per_page, want_total_pages;
    std::size_t want_items;
    std::string first_message;
  };
  // 45 rows at 20 a page make 3 pages. Page 9 falls back to page 3, which skips 40 rows and
  // returns the 5 oldest, starting at "linha 4". Pages below 1 become 1, a page size of 0 becomes
  // 1 and 10000 becomes 500. The largest 64-bit page number with size 1 comes down to 45.
  const std::vector<Case> cases = {
      {1, 20, 1, 20, 3, 20, "linha 44"},
      {2, 20, 2, 20, 3, 20, "linha 24"},
      {9, 20, 3, 20, 3, 5, "linha 4"},
      {0, 20, 1, 20, 3, 20, "linha 44"},
      {-4, 20, 1, 20, 3, 20, "linha 44"},
      {1, 0, 1, 1, 45, 1, "linha 44"},
      {1, 10000, 1, 500, 1, 45, "linha 44"},
      {std::numeric_limits<std::int64_t>::max(), 1, 45, 1, 45, 1, "linha 0"},
  };
  for (const auto& c : cases) {
    SystemLogsQueryParams p;
    p.page = c.page;
    p.per_page = c.per_page;
    auto r = query_system_logs_paginated(pool, p);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->total, 45);
    EXPECT_EQ(r->page, c.want_page) << c.page << "/" << c.per_page;
    EXPECT_EQ(r->per_page, c.want_per_page);
    EXPECT_EQ(r->total_pages, c.want_total_pages);
    ASSERT_EQ(r->items.size(), c.want_items) << c.page << "/" << c.per_page;
    EXPECT_EQ(r->items[0].message, c.first_message);
  }

  SystemLogsQueryParams none;
  // No entry has level 0, so nothing matches. The page count is then 0, yet the reported page is 1
  // and not the 3 asked for: the lower bound wins.
  none.level = 0;
  none.page = 3;
  auto empty = query_system_logs_paginated(pool, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->total_pages, 0);
  EXPECT_EQ(empty->page, 1);
  EXPECT_TRUE(empty->items.empty());
}

TEST_F(SystemLogs, FiltersAndFullTextSearch) {
  // a and b share level 3, a and c share correlation id "c-1". Only a has both, so the first case
  // shows that filters are joined with AND.
  auto a = entry("2025-03-01T10:00:00+00:00", 3, "falha no envio");
  a.correlation_id = "c-1";
  a.error = ErrorInfo{"NetworkError", "conexão recusada pelo servidor", "stack"};
  auto b = entry("2025-03-02T10:00:00+00:00", 3, "outra falha");
  b.correlation_id = "c-2";
  b.context = ContextInfo{"auth", "login", "auth.ts", 3};
  auto c = entry("2025-03-03T10:00:00+00:00", 2, "aviso qualquer");
  c.correlation_id = "c-1";
  ASSERT_TRUE(save_logs(pool, {a, b, c}).has_value());

  struct Case {
    std::string name;
    std::function<void(SystemLogsQueryParams&)> set;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"level+correlation",
       [](auto& p) {
         p.level = 3;
         p.correlation_id = "c-1";
       },
       {"falha no envio"}},
      {"service", [](auto& p) { p.context_service = "auth"; }, {"outra falha"}},
      {"dates",
       [](auto& p) {
         // Both bounds equal a stored timestamp exactly, so this case fails if either end stops
         // being inclusive.
         p.start_date = "2025-03-02T10:00:00+00:00";
         p.end_date = "2025-03-03T10:00:00+00:00";
       },
       {"aviso qualquer", "outra falha"}},
      {"error message word", [](auto& p) { p.search = "recusada"; }, {"falha no envio"}},
      {"message word", [](auto& p) { p.search = "falha"; }, {"outra falha", "falha no envio"}},
      {"bound values are data", [](auto& p) { p.correlation_id = "c-1' OR '1'='1"; }, {}},
  };
  for (const auto& k : cases) {
    SystemLogsQueryParams p;
    k.set(p);
    auto r = query_system_logs_paginated(pool, p);
    ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error();
    std::vector<std::string> got;
    for (const auto& row : r->items) got.push_back(row.message);
    EXPECT_EQ(got, k.messages) << k.name;
    EXPECT_EQ(r->total, static_cast<std::int64_t>(k.messages.size())) << k.name;
  }

  SystemLogsQueryParams bad;
  // An unclosed quote is a full-text syntax error. It surfaces with the counting prefix, so the
  // count runs before the rows are fetched.
  bad.search = "\"aberta";
  auto r = query_system_logs_paginated(pool, bad);
  ASSERT_FALSE(r.has_value());
  // SQLite's full-text parser words it ("unterminated string").
  EXPECT_TRUE(r.error().starts_with("Erro ao contar logs: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string_view("Erro ao contar logs: ").size());
}

TEST_F(SystemLogs, DateBoundsCompareInstantsInBothStoredForms) {
  // The layer writes RFC 3339; the interface may send the database form.
  ASSERT_TRUE(save_logs(pool, {entry("2025-03-09T23:59:59+00:00", 2, "antes"),
                               entry("2025-03-10T00:00:00+00:00", 2, "meia-noite"),
                               entry("2025-03-10 13:30:00", 2, "tarde"),
                               entry("2025-03-10T23:59:59.900Z", 2, "fim do dia"),
                               entry("2025-03-11 00:00:00", 2, "depois")})
                  .has_value());
  struct Case {
    std::string name;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::set<std::string> messages;  // rows are ordered as text, which mixes the two forms
  };
  // Compared as text, "2025-03-10 13:30:00" sorts before "2025-03-10T13:00:00Z" because a space
  // precedes T, and the "instants" case would lose its row. An end date without a time covers its
  // whole day, so 23:59:59.900 on the 10th is in and midnight on the 11th is out.
  const std::vector<Case> cases = {
      {"one day", "2025-03-10", "2025-03-10", {"fim do dia", "tarde", "meia-noite"}},
      {"instants", "2025-03-10T13:00:00Z", "2025-03-10 13:30:00", {"tarde"}},
      {"end with a time is used as given",
       std::nullopt,
       "2025-03-10T00:00:00+00:00",
       {"meia-noite", "antes"}},
      {"blank bounds match nothing", "", "  ", {}},
  };
  for (const auto& c : cases) {
    SystemLogsQueryParams p;
    p.per_page = 50;
    p.start_date = c.start;
    p.end_date = c.end;
    auto r = query_system_logs_paginated(pool, p);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    std::set<std::string> got;
    for (const auto& row : r->items) got.insert(row.message);
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

TEST_F(SystemLogs, NoConnectionNoWork) {
  // A retired pool hands out no connection, so both functions must return the checkout error.
  ASSERT_TRUE(pool->retire(std::chrono::milliseconds(0)).has_value());
  auto saved = save_logs(pool, {entry("t", 2, "x")});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Erro ao obter conexão: ")) << saved.error();
  auto queried = query_system_logs_paginated(pool, {});
  ASSERT_FALSE(queried.has_value());
  EXPECT_TRUE(queried.error().starts_with("Erro ao obter conexão: "));
}

}  // namespace
}  // namespace tovrel::database::repositories
