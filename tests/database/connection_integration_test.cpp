/*
 * Exercises the connection pool, the process-wide pool and the per-user database paths against
 * real SQLite files in fresh folders. Pool tests check connections out, let them go back at the
 * end of a scope, and read status() to see what the pool kept or closed. Tests about age use a
 * clock moved by hand and call reap() themselves, so that limits of minutes can be checked to the
 * millisecond. The process-wide tests share one published pool and the DATABASE_READY flag, so
 * they set both to a known state before relying on them.
 */
#include "database/connection.hpp"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/database/pool_slot.hpp"
#include "support/file_modes.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::fresh_dir;

// Short waits let a checkout that is bound to fail end quickly. The remaining settings keep their
// defaults, and tests that make threads queue for a connection raise checkout_timeout again.
PoolSettings quick_settings() {
  PoolSettings s;
  s.checkout_timeout = 200ms;
  s.verify_timeout = 200ms;
  return s;
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so that the function handed to the pool sees later moves, and atomic, because the
  // pool's reaper thread may read it while the test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // The returned function holds its own reference to the offset and a fixed base, so time stands
  // still between calls to advance(). After advance(30s) it reports exactly base plus 30 s,
  // however long the test really took.
  PoolClock clock() const {
    auto off = offset_ms;
    const auto base = std::chrono::steady_clock::now();
    return [off, base] { return base + std::chrono::milliseconds(off->load()); };
  }
  // Moves add up: 10min - 1ms followed by 1ms lands exactly on 10 minutes, which is how the tests
  // probe both sides of a limit.
  void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

TEST(Pool, NewConnectionsCarryThePreferredSettings) {
  const auto db = fresh_dir("pragmas") / "tovrel.db";
  auto pool = Pool::open(db, quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_TRUE(fs::exists(db));
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    const char* pragma;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"PRAGMA journal_mode", "wal"}, {"PRAGMA synchronous", "1"}, {"PRAGMA cache_size", "-64000"},
      {"PRAGMA temp_store", "2"},     {"PRAGMA mmap_size", "0"},   {"PRAGMA busy_timeout", "15000"},
      {"PRAGMA foreign_keys", "1"},
  };
  for (const auto& c : cases) {
    auto v = (*conn)->query_row<std::string>(
        c.pragma, {}, [](const Row& r) -> std::expected<std::string, SqlError> {
          if (r.type(0) == ColumnType::Text) return r.get<std::string>(0);
          auto i = r.get<std::int64_t>(0);
          if (!i) return std::unexpected(i.error());
          return std::to_string(*i);
        });
    ASSERT_TRUE(v) << c.pragma;
    EXPECT_EQ(*v, c.expected) << c.pragma;
  }
}

// The lock wait a caller asks for holds, whatever the set-up's own busy_timeout says.
// Five connections that each read a 48 MB file whole would keep 240 MB in their caches; all of
// SQLite's memory together stays near its bound instead.
TEST(Pool, TheCachesOfEveryConnectionTogetherStayWithinTheBound) {
  const auto db = fresh_dir("heap-bound") / "tovrel.db";
  auto pool = Pool::open(db, quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  {
    // The scope gives this connection back before the loop, which can then reuse it as the first
    // of its five.
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn) << conn.error();
    // Writes 48 rows of 1 MiB each. The data is random, so each row has its own full-size pages to
    // be cached.
    auto filled = conn->get().execute_batch(
        "CREATE TABLE blobs (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
        "FROM n WHERE i < 48) INSERT INTO blobs SELECT randomblob(1048576) FROM n;");
    ASSERT_TRUE(filled) << filled.error().message;
  }
  // Keeps all five out at once. If each were given back, the next get() could hand out the same
  // connection and just one cache would ever fill. The default connection limit therefore has to
  // allow five.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn) << conn.error();
    // hex() reads every byte (length() alone would read only the record's header).
    auto read = conn->get().query_scalar<std::int64_t>("SELECT SUM(length(hex(b))) FROM blobs");
    ASSERT_TRUE(read) << read.error().text();
    // hex() writes two characters per byte, so 48 MiB of blobs must count as 96 MiB; a smaller sum
    // would mean that the file was not read whole.
    EXPECT_EQ(*read, std::int64_t{96} << 20);
    held.push_back(std::move(*conn));
  }
  // The SQLite counter covers the whole process, not one connection. The extra 16 MiB leaves room
  // for memory in use beyond the bound.
  EXPECT_LT(sqlite3_memory_used(), SQLITE_HEAP_LIMIT_BYTES + (std::int64_t{16} << 20));
}

TEST(Pool, TheBusyTimeOutSettingWinsOverTheSetUp) {
  auto settings = quick_settings();
  settings.busy_timeout = std::chrono::milliseconds(20);
  auto pool = Pool::open(fresh_dir("busy") / "tovrel.db", settings);
  ASSERT_TRUE(pool) << pool.error();
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error();
  // The preferred set-up asks for 15000, so reading 20 shows that the setting is applied after the
  // batch or in place of its value. A query that failed would not compare equal either.
  EXPECT_EQ((*conn)->query_scalar<std::int64_t>("PRAGMA busy_timeout"), 20);
}

TEST(Pool, OpensNoConnectionBeforeTheFirstCheckout) {
  const auto db = fresh_dir("lazy") / "tovrel.db";
  // build() merely prepares the pool, whereas open() also makes a first connection to verify the
  // set-up, which would create the file too early for this test.
  auto pool = Pool::build(db, std::string(PREFERRED_PRAGMA_BATCH), quick_settings());
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->status().connections, 0u);
  EXPECT_FALSE(fs::exists(db));
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    EXPECT_EQ((*pool)->status().checked_out, 1u);
  }
  // Leaving the scope gives the connection back without closing it: it moves from checked out to
  // idle and still counts as a connection.
  const auto st = (*pool)->status();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.idle, 1u);
  EXPECT_EQ(st.checked_out, 0u);
}

TEST(Pool, CheckoutTimesOutWhenAllConnectionsAreOut) {
  const auto db = fresh_dir("timeout") / "tovrel.db";
  auto settings = quick_settings();
  settings.max_connections = 2;
  settings.checkout_timeout = 30ms;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  auto a = (*pool)->get();
  auto b = (*pool)->get();
  ASSERT_TRUE(a && b);
  // The time is taken after both connections are out, so it covers just the checkout that must
  // wait its full 30 ms and then fail without opening a third.
  const auto started = std::chrono::steady_clock::now();
  auto c = (*pool)->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "timed out waiting for connection");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_EQ((*pool)->status().connections, 2u);

  // A waiter gets the connection as soon as one comes back.
  std::atomic<bool> got{false};
  // Works in either order: if the release comes first, the waiter finds an idle connection; if
  // not, the release wakes it. The 5 s replaces the pool's 30 ms, which a slow thread start could
  // use up.
  std::thread waiter([&] {
    auto conn = (*pool)->get_with_timeout(5s);
    got = conn.has_value();
  });
  { auto released = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(Pool, ConcurrentCheckoutsStayWithinTheLimit) {
  const auto db = fresh_dir("concurrent") / "tovrel.db";
  auto settings = quick_settings();
  settings.max_connections = 3;
  // Eight threads share three connections and SQLite lets one write at a time, so the usual 200 ms
  // could run out through plain queueing.
  settings.checkout_timeout = 5s;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c && (*c)->execute_batch("CREATE TABLE t (n INTEGER)"));
  }
  std::atomic<int> failures{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto c = (*pool)->get();
        if (!c) {
          ++failures;
          continue;
        }
        const auto n = (*pool)->status().connections;
        // Raises the shared maximum to n without a lock. A failed exchange reloads m, so the loop
        // ends once n is stored or another thread has stored something at least as large.
        for (auto m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
        }
        if (!(*c)->execute("INSERT INTO t VALUES (?)", {i})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most.load(), 3u);
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  // 8 threads times 50 inserts make 400 rows; fewer would mean a lost write, even if no call had
  // reported a failure.
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 400);
}

// Each connection given back wakes one waiter: with one connection and many waiters every
// checkout still gets its turn, none waiting out its time-out.
TEST(Pool, EveryWaiterOfOneConnectionGetsItsTurn) {
  const auto db = fresh_dir("one_connection") / "tovrel.db";
  auto settings = quick_settings();
  settings.max_connections = 1;
  // Far longer than 1600 short checkouts should take, so a waiter that is never woken shows up as
  // a counted failure instead of being hidden by a tight limit.
  settings.checkout_timeout = 10s;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  std::atomic<int> served{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto c = (*pool)->get();
        if (!c || !(*c)->execute_batch("SELECT 1")) {
          ++failures;
          continue;
        }
        ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(served, 1600);
  const auto status = (*pool)->status();
  EXPECT_EQ(status.connections, 1u);
  EXPECT_EQ(status.checked_out, 0u);
}

// An SQLite authorizer that refuses every action, so that even SELECT 1 fails to compile while the
// handle stays open. It belongs to one handle, so a newly opened connection works again.
int deny_everything(void*, int, const char*, const char*, const char*, const char*) {
  return SQLITE_DENY;
}

// The checkout test runs only for a connection idle 30 s or more: one in steady use is handed
// out as it is.
TEST(Pool, TestOnCheckoutReplacesABrokenConnectionIdleThirtySeconds) {
  struct Case {
    bool test_on_checkout;
    std::chrono::milliseconds idle;
    bool replaced;
  };
  // The limit includes its end point: at 30 s the connection is tested and replaced, at 29 s it is
  // not. With test_on_checkout off, the idle time makes no difference.
  const std::vector<Case> cases = {
      {true, 30s, true}, {true, 29s, false}, {false, 30s, false}, {true, 5min, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.test_on_checkout << " " << c.idle.count() << "ms");
    const auto db = fresh_dir("health_" + std::to_string(n++)) / "tovrel.db";
    ManualClock clock;
    auto settings = quick_settings();
    settings.clock = clock.clock();
    // Keeps the background reaper out of the way, so that a replacement can come only from the
    // checkout itself.
    settings.reaper_interval = 1h;
    settings.test_on_checkout = c.test_on_checkout;
    auto pool = Pool::open(db, settings);
    ASSERT_TRUE(pool);
    {
      auto conn = (*pool)->get();
      ASSERT_TRUE(conn);
      sqlite3_set_authorizer((*conn)->raw(), deny_everything, nullptr);
    }
    clock.advance(c.idle);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn) << conn.error();
    auto works = (*conn)->execute_batch("SELECT 1");
    // Where no test was made, the same denied connection is handed out and the statement fails.
    // Success therefore means that it was replaced.
    EXPECT_EQ(works.has_value(), c.replaced);
    // The replaced connection must leave the count: a result of 2 would mean that the broken one
    // still takes up a place.
    EXPECT_EQ((*pool)->status().connections, 1u);
  }
}

// Temporary tables belong to one connection, so one marks the connection that made it.
void mark(Connection& c) { ASSERT_TRUE(c.execute_batch("CREATE TEMP TABLE marker (x)")); }
// Compares the whole result with 1, so a failed query counts as not marked.
bool marked(Connection& c) {
  return c.query_scalar<std::int64_t>(
             "SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'") == 1;
}

TEST(Pool, ReapsConnectionsPastTheirLifetimeOrIdleTime) {
  const auto db = fresh_dir("reaper") / "tovrel.db";
  ManualClock clock;
  auto settings = quick_settings();
  settings.clock = clock.clock();
  settings.reaper_interval = 1h;  // the test drives the passes
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  auto& p = **pool;
  p.reap();
  ASSERT_EQ(p.status().idle, 1u);  // the verification connection

  // One millisecond short of the 10 minute idle limit the connection stays; the next step reaches
  // the limit exactly and it goes.
  clock.advance(10min - 1ms);
  p.reap();
  EXPECT_EQ(p.status().connections, 1u);
  clock.advance(1ms);
  p.reap();
  EXPECT_EQ(p.status().connections, 0u);

  // Kept busy, a connection still goes after 30 minutes.
  for (int i = 0; i < 30; ++i) {
    // The pool is empty by now, so the first round opens a new connection and marks it. Finding
    // the mark in later rounds proves that it is still the same one.
    auto c = p.get();
    ASSERT_TRUE(c);
    if (i == 0) mark(**c);
    EXPECT_TRUE(marked(**c)) << i;
    // Time passes while the connection is out, so it never grows idle. Thirty rounds of 59 s bring
    // its age to 1770 s, half a minute short of the 30 minute lifetime.
    clock.advance(59s);
  }
  p.reap();
  EXPECT_EQ(p.status().connections, 1u);
  clock.advance(29s);
  {
    auto c = p.get();
    ASSERT_TRUE(c);
    EXPECT_TRUE(marked(**c));
    // The age goes from 1799 s to exactly 1800 s while the connection is out, so the limit is met
    // on its return and not in a reaper pass.
    clock.advance(1s);
  }
  EXPECT_EQ(p.status().connections, 0u);  // came back past its lifetime: closed

  {
    auto c = p.get();
    ASSERT_TRUE(c);
    mark(**c);
  }
  // No reap() follows: the checkout must notice by itself that the idle connection is too old.
  clock.advance(30min);
  {
    auto c = p.get();  // the idle one expired: a fresh one is opened
    ASSERT_TRUE(c);
    EXPECT_FALSE(marked(**c));
    EXPECT_EQ(p.status().connections, 1u);
  }

  // min_idle keeps the newest idle ones past the idle time-out, never past the lifetime.
  auto keep_settings = settings;
  // This second pool uses the same clock, so the moves below age its connections as well.
  keep_settings.min_idle = 1;
  auto keeper = Pool::open(db, keep_settings);
  ASSERT_TRUE(keeper);
  {
    // Both are held together to force two connections, so that the first pass has one to close and
    // one to keep.
    auto a = (*keeper)->get();
    auto b = (*keeper)->get();
    ASSERT_TRUE(a && b);
  }
  clock.advance(11min);
  (*keeper)->reap();
  EXPECT_EQ((*keeper)->status().idle, 1u);
  // 11 + 20 minutes makes 31, past the 30 minute lifetime, which min_idle does not override.
  clock.advance(20min);
  (*keeper)->reap();
  EXPECT_EQ((*keeper)->status().idle, 0u);
}

// Returns the current figure and drops the high-water mark; the final 0 leaves SQLite's counters
// as they are, so measuring does not change later readings.
int db_status(Connection& c, int what) {
  int used = 0;
  int highwater = 0;
  sqlite3_db_status(c.raw(), what, &used, &highwater, 0);
  return used;
}

// Bytes of page cache on `c`.
int cache_bytes(Connection& c) { return db_status(c, SQLITE_DBSTATUS_CACHE_USED); }
// Bytes its compiled statements take, those kept for their next use among them.
int statement_bytes(Connection& c) { return db_status(c, SQLITE_DBSTATUS_STMT_USED); }

TEST(Pool, AConnectionIdleAWholeReaperPassGivesBackItsCacheAndStatements) {
  const auto db = fresh_dir("reaper_cache") / "tovrel.db";
  ManualClock clock;
  auto settings = quick_settings();
  settings.clock = clock.clock();
  // A connection must sit idle for this long before a pass takes back its memory. It stays below
  // the 10 minute idle limit, so the connection is slimmed down and not closed.
  settings.reaper_interval = 5min;  // the span; the test drives the passes
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  auto& p = **pool;
  {
    auto c = p.get();
    ASSERT_TRUE(c);
    // The 20000 rows of 100 bytes fill about 2 MB of cache, and the trigger with its indexed
    // tables makes the UPDATE below compile into something large enough to measure.
    ASSERT_TRUE((*c)->execute_batch(
        "CREATE TABLE t (x);"
        "CREATE TABLE seen (x, at);"
        "CREATE INDEX seen_x ON seen (x);"
        "CREATE INDEX seen_at ON seen (at, x);"
        "CREATE TRIGGER t_seen AFTER UPDATE ON t BEGIN"
        "  INSERT INTO seen VALUES (new.x, CURRENT_TIMESTAMP);"
        "  UPDATE seen SET at = NULL WHERE x = old.x AND at < CURRENT_TIMESTAMP;"
        "  DELETE FROM seen WHERE at IS NULL AND x IN (SELECT x FROM t WHERE rowid > 10);"
        "END;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO t SELECT randomblob(100) FROM n;"));
  }
  // Measures before the connection goes back, while its pages are still cached. EXPECT is used
  // because ASSERT returns no value and would not compile in a lambda returning int; the -1 then
  // fails the caller's size check.
  const auto read_all = [&p]() -> int {
    auto c = p.get();
    EXPECT_TRUE(c.has_value());
    if (!c) return -1;
    EXPECT_TRUE((*c)->query_scalar<std::int64_t>("SELECT sum(length(x)) FROM t").has_value());
    return cache_bytes(**c);
  };
  // A write whose compiled form carries its triggers', as the queue's do.
  const auto compiled_bytes = [&p]() -> int {
    auto c = p.get();
    EXPECT_TRUE(c.has_value());
    if (!c) return -1;
    // Sets x to itself, which leaves the row as it was but still compiles and fires the trigger.
    // The reading afterwards includes the statement kept for reuse.
    EXPECT_TRUE((*c)->execute("UPDATE t SET x = x WHERE rowid = 1").has_value());
    return statement_bytes(**c);
  };

  // Each round reads the table again, so a connection that gave back holds a cache again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int filled = read_all();
    // Makes sure that there is enough to give back; with a tiny cache the comparison with a tenth
    // below would mean little.
    ASSERT_GT(filled, 1 << 20);
    const int compiled = compiled_bytes();
    ASSERT_GT(compiled, 4 << 10);
    // Counted from the return in compiled_bytes(), this is one millisecond too short, so the pass
    // must leave cache and statements alone.
    clock.advance(5min - 1ms);
    p.reap();
    {
      auto c = p.get();  // idle less than a pass: kept (the look resets the wait)
      ASSERT_TRUE(c);
      EXPECT_GE(cache_bytes(**c), filled);
      EXPECT_GE(statement_bytes(**c), compiled);
    }
    // The look above restarted the wait, so a full 5 minutes is needed again. Both rounds together
    // move the clock by just under 20 minutes, within the connection's lifetime.
    clock.advance(5min);
    p.reap();
    {
      auto c = p.get();
      ASSERT_TRUE(c);
      EXPECT_LT(cache_bytes(**c), filled / 10);
      EXPECT_LT(statement_bytes(**c), compiled / 4);
    }
    // The memory went but the connection stayed open, so the next round can fill the same one
    // again.
    EXPECT_EQ(p.status().connections, 1u);
  }
}

TEST(Pool, BackgroundReaperRunsOnItsInterval) {
  const auto db = fresh_dir("reaper_thread") / "tovrel.db";
  ManualClock clock;
  auto settings = quick_settings();
  settings.clock = clock.clock();
  // The interval runs in real time although ages come from the manual clock: that clock stands
  // still after the single advance below, yet the thread must keep waking.
  settings.reaper_interval = 2ms;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  clock.advance(10min);
  // Uses the real clock, since the manual one would never reach a deadline. The loop ends as soon
  // as the connection is gone, and 5 s is just the upper bound.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((*pool)->status().connections != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ((*pool)->status().connections, 0u);
}

TEST(Pool, ReturnedConnectionWithOpenTransactionIsRolledBack) {
  const auto db = fresh_dir("rollback") / "tovrel.db";
  auto settings = quick_settings();
  // With a single place in the pool, the next checkout must deal with what this one left behind
  // and cannot be given a second connection.
  settings.max_connections = 1;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool);
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c && (*c)->execute_batch("CREATE TABLE t (n INTEGER)"));
    // The table was created before BEGIN and so is already committed; a rollback removes the row
    // and leaves the table to be counted.
    ASSERT_TRUE((*c)->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
    ASSERT_TRUE((*c)->in_transaction());
  }
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  // The write lock is gone too: another connection can write at once.
  auto other = Connection::open(db);
  ASSERT_TRUE(other);
  // Without a busy wait, a write lock still held would fail the insert at once instead of being
  // waited out.
  other->set_busy_timeout(0);
  EXPECT_TRUE(other->execute("INSERT INTO t VALUES (2)"));
}

TEST(Pool, FallsBackToTruncateWhenThePreferredSetUpFails) {
  const auto db = fresh_dir("fallback") / "tovrel.db";
  test::LayerCapture cap;
  auto settings = quick_settings();
  settings.verify_timeout = 30ms;
  // The first statement succeeds and the second fails, so the file may already be in WAL mode when
  // the fallback starts; the journal_mode check below shows that the fallback changes it back.
  settings.preferred_setup = "PRAGMA journal_mode=WAL; SELECT * FROM nowhere;";
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ((*pool)->setup(), FALLBACK_PRAGMA_BATCH);
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::string>("PRAGMA journal_mode"), "truncate");
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("PRAGMA mmap_size"), 0);
  auto warned = cap.layer->matching("[Database] - WAL+mmap falhou, tentando fallback TRUNCATE");
  ASSERT_EQ(warned.size(), 1u);
  // The error carries both the time-out and the SQLite message behind it, so the log tells a
  // broken set-up from a busy pool.
  EXPECT_EQ(
      telemetry::value_text(warned[0].find("error")->value),
      "Timeout ao obter conexão do pool: timed out waiting for connection: no such table: nowhere");
  EXPECT_EQ(cap.layer->matching("[Database] - pool conectado via fallback TRUNCATE").size(), 1u);

  // The broken preferred set-up is still in settings, so now both attempts fail and the error
  // returned is the one from the fallback.
  settings.fallback_setup = "PRAGMA journal_mode=TRUNCATE; SELECT * FROM elsewhere;";
  auto neither = Pool::open(db, settings);
  ASSERT_FALSE(neither);
  EXPECT_EQ(
      neither.error(),
      "Timeout ao obter conexão do pool: timed out waiting for connection: no such table: elsewhere");
  EXPECT_EQ(
      cap.layer->matching("[Database] - falha ao obter conexão mesmo com fallback TRUNCATE").size(),
      1u);
}

TEST(Pool, AnUnopenableFileLogsOneErrorPerCheckout) {
  const auto dir = fresh_dir("unopenable");
  fs::create_directories(dir / "tovrel.db");  // a folder where the file should be
  auto pool = Pool::build(dir / "tovrel.db", std::string(PREFERRED_PRAGMA_BATCH), quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  // Lets Debug records through, which is the level of the repeated failures. It is reset right
  // after the checkout, before any ASSERT can leave the test early.
  telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
  test::LayerCapture cap;
  auto conn = (*pool)->get();
  telemetry::set_filter(nullptr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "timed out waiting for connection: unable to open database file");
  const auto logged = cap.layer->matching("[Database] - erro ao abrir conexão do pool");
  ASSERT_GE(logged.size(), 2u);  // retried within the time-out
  EXPECT_EQ(logged[0].level, telemetry::Level::Error);
  for (std::size_t i = 1; i < logged.size(); ++i)
    EXPECT_EQ(logged[i].level, telemetry::Level::Debug);
}

TEST(Pool, RetireRefusesCheckoutsAndWaitsForConnectionsOut) {
  const auto db = fresh_dir("retire") / "tovrel.db";
  auto pool = Pool::open(db, quick_settings());
  ASSERT_TRUE(pool);
  auto out = (*pool)->get();
  ASSERT_TRUE(out);
  { auto idle = (*pool)->get(); }
  ASSERT_EQ((*pool)->status().connections, 2u);

  // The connection in `out` cannot be taken back by force, so the wait ends without success after
  // 20 ms. The pool still refuses new checkouts after that.
  auto stuck = (*pool)->retire(20ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ((*pool)->status().connections, 1u);  // the idle one is closed
  auto refused = (*pool)->get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), NOT_INITIALIZED_TEXT);

  // The thread moves the connection out of `out` and gives it back when the lambda ends. It uses
  // `out` by reference, so it must be joined before that variable goes away.
  std::thread later([&] {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(*out);
  });
  // retire() may be called again after a failed wait; this time it returns once the last
  // connection is back.
  EXPECT_TRUE((*pool)->retire(5s));
  later.join();
  EXPECT_EQ((*pool)->status().connections, 0u);
}

// ---- process-wide state ----

TEST(GlobalPool, GetPoolBeforeLoginAndAfterPublishing) {
  // The published pool outlives a single test, so one left by an earlier test would make this
  // lookup succeed.
  set_global_pool(nullptr);
  auto none = get_pool();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Database não inicializado. Faça login primeiro.");

  auto pool = Pool::build(fresh_dir("global") / "tovrel.db", std::string(PREFERRED_PRAGMA_BATCH));
  ASSERT_TRUE(pool);
  set_global_pool(*pool);
  auto got = get_pool();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), pool->get());
  // Taking the pool also unpublishes it, so the lookup after this fails again although the pool
  // object still exists.
  auto taken = take_global_pool();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(get_pool());
}

TEST(GlobalPool, WaitersNeedBothTheFlagAndAPool) {
  set_global_pool(nullptr);
  DATABASE_READY = false;
  // The previous user's pool is still published while the flag is false.
  auto old_pool =
      Pool::build(fresh_dir("ready") / "tovrel.db", std::string(PREFERRED_PRAGMA_BATCH));
  ASSERT_TRUE(old_pool);
  set_global_pool(*old_pool);

  std::atomic<bool> done{false};
  // The empty stop token can never ask for a stop, so this wait ends only on success. It checks
  // every millisecond, which gives each sleep below many chances to catch a false result.
  std::jthread waiter([&] { done = wait_for_database_initialized({}, 1ms); });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);

  set_global_pool(nullptr);  // the flag alone is not enough either
  DATABASE_READY = true;
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);

  set_global_pool(*old_pool);
  waiter.join();
  EXPECT_TRUE(done);
  // Cleared while the pool is still published, so that the wait below cannot succeed and has to
  // end through the stop request.
  DATABASE_READY = false;

  // A stop request ends the wait without success.
  std::stop_source stop;
  // Starts as true, so that reading false afterwards proves the call returned and wrote its
  // result.
  std::atomic<bool> stopped_result{true};
  std::thread stopped(
      [&] { stopped_result = wait_for_database_initialized(stop.get_token(), 1ms); });
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(stopped_result);
  set_global_pool(nullptr);
}

TEST(InitDatabase, NewFileIsCreatedInWalAndPublished) {
  set_global_pool(nullptr);
  // Set on purpose, to show that init_database() clears it. Publishing a pool is thus not enough
  // to wake waiters: something has to raise the flag afterwards.
  DATABASE_READY = true;
  const auto db = fresh_dir("init_new") / "tovrel.db";
  auto pool = init_database(db, quick_settings());
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_FALSE(DATABASE_READY);
  auto published = get_pool();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->get(), pool->get());
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  set_global_pool(nullptr);
}

TEST(InitDatabase, IntegrityFailureKeepsThePublishedPool) {
  set_global_pool(nullptr);
  auto previous =
      Pool::build(fresh_dir("init_prev") / "tovrel.db", std::string(PREFERRED_PRAGMA_BATCH));
  ASSERT_TRUE(previous);
  set_global_pool(*previous);

  const auto db = fresh_dir("init_garbage") / "tovrel.db";
  {
    // The scope closes the stream, so all 4096 bytes are on disk before the check. They lack the
    // SQLite header, and so the file is rejected as not being a database.
    std::ofstream out(db, std::ios::binary);
    out << std::string(4096, 'x');
  }
  test::LayerCapture cap;
  auto result = init_database(db, quick_settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Erro ao executar quick_check: file is not a database");
  auto logged = cap.layer->matching("[Database] - falha no teste inicial de integridade");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, telemetry::Level::Error);
  // The check comes before publishing, so a failed start leaves the earlier pool in place, the
  // very same object.
  auto still = get_pool();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), previous->get());
  set_global_pool(nullptr);
}

TEST(InitDatabase, QuickCheckFindingsFailWithTheFirstRow) {
  set_global_pool(nullptr);
  const auto db = fresh_dir("init_corrupt") / "tovrel.db";
  {
    // Closed at the end of the scope, so that SQLite is finished with the file before its bytes
    // are overwritten.
    auto c = Connection::open(db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute_batch(
        "PRAGMA page_size=4096; CREATE TABLE a (x); CREATE TABLE b (y);"
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 2000) "
        "INSERT INTO b SELECT hex(randomblob(50)) FROM r;"));
  }
  {
    // Garbage in the header of table b's root page (page 3).
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are counted from 1, so page 3 starts at (3 - 1) * 4096 = 8192. Fixing page_size above
    // keeps this offset right.
    f.seekp(4096 * 2);
    // The length is passed because the bytes contain zeros, at which output as plain text would
    // stop.
    f.write("\x0d\x00\x00\xff\xff", 5);
  }
  auto result = init_database(db, quick_settings());
  ASSERT_FALSE(result);
  // Compares just the beginning, since the rest of the row describes the damage in SQLite's own
  // words.
  EXPECT_TRUE(result.error().starts_with(
      "database disk image is malformed (quick_check): *** in database main ***"))
      << result.error();
  EXPECT_FALSE(get_pool());
}

TEST(InitDatabase, IntegrityCheckWaitsForABusyWriter) {
  // An exclusive lock held briefly by another connection must not fail the check.
  const auto db = fresh_dir("init_busy") / "tovrel.db";
  // The file is not in WAL mode here, so BEGIN EXCLUSIVE shuts out readers too, and the integrity
  // check really has to wait.
  auto holder = Connection::open(db);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute_batch(
      "CREATE TABLE t (n INTEGER); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    (void)holder->execute_batch("COMMIT");
  });
  auto result = init_database(db, quick_settings());
  // Joined before the result is judged: the thread uses holder, and a std::thread destroyed
  // without a join would end the program.
  release.join();
  EXPECT_TRUE(result) << result.error();
  set_global_pool(nullptr);
}

TEST(Locations, UserIdMustBeOneFolderName) {
  struct Case {
    std::string id;
    bool ok;
  };
  // "." and ".." are refused because they name existing folders, while "..." is an ordinary name.
  // The last text passes its length of 3, without which it would be cut at the zero byte to a
  // valid "a".
  const std::vector<Case> cases = {
      {"user-42", true}, {"a.b", true},
      {"...", true},     {"", false},
      {".", false},      {"..", false},
      {"a/b", false},    {"/abs", false},
      {"../x", false},   {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_user_folder_name(c.id), c.ok) << c.id;
}

TEST(Locations, UserDbPathCreatesTheUserFolder) {
  const auto data = fresh_dir("data");
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  const auto expected = data / "com.tovrel.desktop-uploader" / "users" / "u1" / "tovrel.db";
  // The second round finds the folder already there, which must give the same path and not an
  // error.
  for (int i = 0; i < 2; ++i) {
    auto path = get_user_db_path("u1");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, expected);
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));
  }
  for (const std::string id : {"", ".", "..", "a/b", "../u2"}) {
    auto refused = get_user_db_path(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(refused.error().starts_with("ID de usuário inválido")) << refused.error();
  }
  // "../u2" would have landed beside the users folder; its absence shows that the id was refused
  // before anything was created.
  EXPECT_FALSE(fs::exists(data / "com.tovrel.desktop-uploader" / "u2"));
  // Counts the entries in the users folder: u1 alone, so none of the refused ids left a folder
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(expected.parent_path().parent_path()),
                          fs::directory_iterator()),
            1);

  const auto blocked = fresh_dir("blocked");
  test::ScopedEnv xdg2("XDG_DATA_HOME", blocked.string());
  fs::create_directories(blocked / "com.tovrel.desktop-uploader");
  // The temporary stream closes at the end of the statement, leaving a file where a folder is
  // needed, so creating the user's folder below it must fail.
  std::ofstream(blocked / "com.tovrel.desktop-uploader" / "users") << "not a folder";
  auto failed = get_user_db_path("u1");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Erro ao criar diretório do usuário: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
}

// The data folder, its missing parents and the folders inside it are the user's alone whatever
// the umask; a parent that exists keeps its mode.
TEST(Locations, MissingFoldersOfTheUserDbPathArePrivate) {
  const auto root = fresh_dir("private");
  // Set explicitly, so that the closing check compares against a known mode, whatever fresh_dir()
  // gave the folder.
  fs::permissions(root, fs::perms(0755));
  const auto base = root / "xdg" / "share";
  test::ScopedEnv xdg("XDG_DATA_HOME", base.string());
  // With a umask of 0 the system takes nothing away, so a folder made with default permissions
  // would end up as 0777. Seeing 0700 proves that the mode is set by the code itself.
  const test::ScopedUmask mask(0);
  auto path = get_user_db_path("u1");
  ASSERT_TRUE(path) << path.error();
  // Lists each level that was missing, including "xdg", which lies above the data folder; checking
  // the last one alone would miss a parent left open.
  for (const auto& dir : {root / "xdg", base, base / "com.tovrel.desktop-uploader",
                          base / "com.tovrel.desktop-uploader" / "users", path->parent_path()}) {
    EXPECT_EQ(test::mode_of(dir), 0700u) << dir;
  }
  EXPECT_EQ(test::mode_of(root), 0755u) << "an existing parent is left alone";
}

}  // namespace
}  // namespace tovrel::database
