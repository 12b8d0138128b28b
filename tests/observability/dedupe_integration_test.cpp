#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "database/sqlite.hpp"
#include "observability/dedupe.hpp"
#include "support/database/pool_slot.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::observability {
namespace {

using database::Connection;

Connection open_db(const std::filesystem::path& dir) {
  auto conn = Connection::open(dir / "dedupe.db");
  EXPECT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE(conn->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  EXPECT_TRUE(database::create_all_tables(*conn));
  return std::move(*conn);
}

std::int64_t suppressed(Connection& conn, const std::string& key) {
  return *conn.query_scalar<std::int64_t>(
      "SELECT suppressed_count FROM sentry_event_dedupe WHERE dedupe_key = ?1", {key});
}

// Moves the row's window start into the past, as if that many hours had gone by.
void age(Connection& conn, const std::string& key, int hours) {
  ASSERT_TRUE(
      conn.execute("UPDATE sentry_event_dedupe SET last_seen_at = datetime(last_seen_at, ?2) WHERE "
                   "dedupe_key = ?1",
                   {key, "-" + std::to_string(hours) + " hours"}));
}

TEST(ClaimOn, OncePerDayCountedFromTheLastSentReport) {
  auto conn = open_db(test::fresh_dir("db"));
  const std::string key = sha256("k1");
  const std::string sig = sha256("sig");
  auto claim1 = [&] { return *claim_on(conn, key, "u1", "app::a", sig, "primeira"); };

  EXPECT_TRUE(claim1());  // first report: sent
  age(conn, key, 0);
  EXPECT_FALSE(claim1());  // 5 minutes later: dropped
  EXPECT_EQ(suppressed(conn, key), 1);
  age(conn, key, 25);     // 25 hours after the first
  EXPECT_TRUE(claim1());  // window passed: re-opened and sent
  EXPECT_EQ(suppressed(conn, key), 1);
  age(conn, key, 1);  // an hour later
  EXPECT_FALSE(claim1());
  EXPECT_EQ(suppressed(conn, key), 2);

  const auto row =
      conn.query_row<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>(
          "SELECT user_id, source, signature, first_message FROM sentry_event_dedupe WHERE "
          "dedupe_key = ?1",
          {key},
          [](const database::Row& r)
              -> std::expected<
                  std::tuple<std::string, std::string, std::string, std::optional<std::string>>,
                  database::SqlError> {
            return std::tuple{*r.get<std::string>(0), *r.get<std::string>(1),
                              *r.get<std::string>(2), *r.get<std::optional<std::string>>(3)};
          });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, std::tuple("u1", "app::a", sig, std::optional<std::string>("primeira")));

  EXPECT_TRUE(*claim_on(conn, sha256("k2"), "u1", "app::a", sig, std::nullopt));
  EXPECT_TRUE(*conn.query_scalar<bool>(
      "SELECT first_message IS NULL FROM sentry_event_dedupe WHERE dedupe_key = ?1",
      {sha256("k2")}));
}

TEST(ClaimOn, ErrorsCarryTheirStep) {
  auto conn = Connection::open(test::fresh_dir("db") / "empty.db");
  ASSERT_TRUE(conn);
  const auto r = claim_on(*conn, "k", "u", "s", "sig", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erro ao inserir dedupe Sentry: no such table: sentry_event_dedupe");
}

TEST(ClaimOn, ConcurrentClaimsOfANewKeySendOnce) {
  const auto dir = test::fresh_dir("db");
  { open_db(dir); }
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto conn = Connection::open(dir / "dedupe.db");
      ASSERT_TRUE(conn);
      conn->set_busy_timeout(5000);
      auto r = claim_on(*conn, "same-key", "u", "s", "sig", std::nullopt);
      ASSERT_TRUE(r) << r.error();
      if (*r) ++sent;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
}

TEST(ClaimSqlite, UsesThePublishedPoolAndFallsBackWithout) {
  const auto dir = test::fresh_dir("db");
  auto pool = database::Pool::open(dir / "user.db");
  ASSERT_TRUE(pool) << pool.error();
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(database::create_all_tables(conn->get()));
  }
  database::set_global_pool(*pool);
  const std::string key = sha256("pool-key");
  EXPECT_EQ(claim_sqlite(key, "u", "s", "sig", "m"), true);
  EXPECT_EQ(claim_sqlite(key, "u", "s", "sig", "m"), false);
  EXPECT_FALSE(claim(key, "u", "s", "sig", "m"));
  {
    auto conn = (*pool)->get();
    EXPECT_EQ(suppressed(conn->get(), key), 2);
  }

  database::take_global_pool();
  const auto none = claim_sqlite(key, "u", "s", "sig", "m");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Database não inicializado. Faça login primeiro.");
  // The database already saw this key, the in-memory record did not: the fallback decides.
  EXPECT_TRUE(claim(key, "u", "s", "sig", "m"));
  EXPECT_FALSE(claim(key, "u", "s", "sig", "m"));
}

TEST(ClaimSqlite, AWriteLockHeldByTheReportingThreadDoesNotStallIt) {
  const auto dir = test::fresh_dir("db");
  auto pool = database::Pool::open(dir / "user.db");
  ASSERT_TRUE(pool) << pool.error();
  auto holder = (*pool)->get();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(database::create_all_tables(holder->get()));
  database::set_global_pool(*pool);
  ASSERT_TRUE(holder->get().execute_batch("BEGIN IMMEDIATE"));

  const auto started = std::chrono::steady_clock::now();
  const std::string key = sha256("locked-key");
  const auto r = claim_sqlite(key, "u", "s", "sig", std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erro ao inserir dedupe Sentry: database is locked");
  EXPECT_TRUE(claim(key, "u", "s", "sig", std::nullopt));  // the in-memory record decides

  ASSERT_TRUE(holder->get().execute_batch("ROLLBACK"));
  // The connection went back with the pool's own busy time-out.
  auto again = (*pool)->get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->get().query_scalar<std::int64_t>("PRAGMA busy_timeout"), 15000);
  database::take_global_pool();
}

}  // namespace
}  // namespace tovrel::observability
