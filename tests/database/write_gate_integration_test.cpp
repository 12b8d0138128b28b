// The pool's writers queue on the process's write gate: none of them meets SQLite's busy
// handler, a gate holder always gets a connection, another process is still waited for.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts every call and gives up at once: a writer that reached SQLite's busy handler fails.
int refuse_and_count(void* calls, int) {
  ++*static_cast<std::atomic<int>*>(calls);
  return 0;
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

std::expected<PoolHandle, std::string> two_connection_pool(const std::string& name) {
  PoolSettings settings;
  settings.max_connections = 2;
  settings.checkout_timeout = 10s;
  return Pool::open(test::fresh_dir(name) / "tovrel.db", settings);
}

TEST(WriteGate, ConcurrentWritersNeverReachTheBusyHandler) {
  const auto db = test::fresh_dir("gate_writers") / "tovrel.db";
  PoolSettings settings;
  settings.max_connections = 3;  // fewer than the writers: parked slots are lent
  settings.write_wait = 60s;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool) << pool.error();
  {
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE t (who INTEGER, n INTEGER)"));
  }
  std::atomic<int> busy_calls{0};
  std::atomic<int> failures{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int who = 0; who < kThreads; ++who) {
    threads.emplace_back([&, who] {
      for (int n = 0; n < kRounds; ++n) {
        auto c = (*pool)->get();
        if (!c) {
          ++failures;
          continue;
        }
        sqlite3_busy_handler((*c)->raw(), refuse_and_count, &busy_calls);
        // Alternately a transaction that reads before it writes, and a lone statement.
        bool ok = true;
        if (n % 2 == 0) {
          auto tx = (*c)->transaction(TxMode::Immediate);
          ok = tx && (*c)->query_scalar<std::int64_t>("SELECT count(*) FROM t") &&
               (*c)->execute("INSERT INTO t VALUES (?, ?)", {who, n}) && tx->commit();
        } else {
          ok = (*c)->execute("INSERT INTO t VALUES (?, ?)", {who, n}).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(busy_calls.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("SELECT count(*) FROM t"), kThreads * kRounds);
  EXPECT_LE((*pool)->status().connections, settings.max_connections);
}

// The holder of the gate needs a second connection while every other one waits for the gate.
TEST(WriteGate, TheHolderGetsAConnectionWhileTheOthersWait) {
  auto pool = two_connection_pool("gate_lend");
  ASSERT_TRUE(pool) << pool.error();
  auto holder = (*pool)->get();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->execute_batch("CREATE TABLE t (x)"));
  auto tx = (*holder)->transaction(TxMode::Immediate);
  ASSERT_TRUE(tx);

  std::atomic<bool> written{false};
  std::thread waiter([&] {
    auto c = (*pool)->get();
    ASSERT_TRUE(c);
    EXPECT_TRUE((*c)->execute("INSERT INTO t VALUES (2)"));
    written = true;
  });
  ASSERT_TRUE(test::eventually([&] { return (*pool)->write_gate().waiting() == 1; }));

  const auto started = Clock::now();
  auto second = (*pool)->get();  // the pool's two connections are both checked out
  ASSERT_TRUE(second) << second.error();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE((*second)->query_scalar<std::int64_t>("SELECT count(*) FROM t"));
  EXPECT_FALSE(written.load());

  ASSERT_TRUE((*holder)->execute("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(tx->commit());
  waiter.join();
  EXPECT_TRUE(written.load());
  { auto drop = std::move(*second); }
  { auto drop = std::move(*holder); }
  // The lent slot is given back: no more connections than the limit stay open.
  EXPECT_LE((*pool)->status().connections, 2u);
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::string>("SELECT group_concat(x) FROM t"), "1,2");
}

// A write checkout queues on the gate before it takes a connection: readers are served from the
// pool meanwhile, and the gate stays taken until the connection is given back.
TEST(WriteGate, AWriteCheckoutWaitsForTheGateHoldingNoConnection) {
  auto pool = two_connection_pool("gate_write_checkout");
  ASSERT_TRUE(pool) << pool.error();
  auto holder = (*pool)->get_for_write();
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE((*holder)->execute_batch("CREATE TABLE t (x)"));
  EXPECT_TRUE((*pool)->write_gate().held_by_this_thread());

  std::atomic<bool> written{false};
  std::thread waiter([&] {
    auto c = (*pool)->get_for_write();
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE((*c)->execute("INSERT INTO t VALUES (2)"));
    written = true;
  });
  ASSERT_TRUE(test::eventually([&] { return (*pool)->write_gate().waiting() == 1; }));
  EXPECT_EQ((*pool)->status().checked_out, 1u);

  // The waiting writer holds no connection: a reader gets the second one at once.
  auto reader = (*pool)->get_with_timeout(100ms);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ((*reader)->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 0);
  { auto drop = std::move(*reader); }

  // Between transactions the holder keeps the gate.
  ASSERT_TRUE((*holder)->execute("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(written.load());
  EXPECT_EQ((*pool)->write_gate().waiting(), 1u);

  { auto drop = std::move(*holder); }
  waiter.join();
  EXPECT_TRUE(written.load());
  EXPECT_FALSE((*pool)->write_gate().held_by_this_thread());
  EXPECT_EQ((*pool)->write_gate().waiting(), 0u);
  auto c = (*pool)->get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::string>("SELECT group_concat(x) FROM t"), "1,2");
}

// Another process holding the write lock is waited for through the busy time-out, as before,
// by a lone statement and by a grouped write alike.
TEST(WriteGate, AnotherProcessIsStillHeldOffByTheBusyTimeOut) {
  const auto dir = test::fresh_dir("gate_other_process");
  const auto db = dir / "tovrel.db";
  for (const bool grouped : {false, true}) {
    for (const bool released : {false, true}) {
      SCOPED_TRACE(std::string(grouped ? "grouped, " : "lone, ") +
                   (released ? "released while waiting" : "held throughout"));
      PoolSettings settings;
      settings.busy_timeout = released ? 30s : 300ms;
      auto pool = Pool::open(db, settings);
      ASSERT_TRUE(pool) << pool.error();
      test::ChildProcess other(TOVREL_WRITE_LOCK_HOLDER_BIN, {db.string()}, {},
                               dir / (released ? "released.out" : "held.out"));
      ASSERT_TRUE(
          test::eventually([&] { return other.output().find("held") != std::string::npos; }, 30s))
          << other.output();

      auto c = (*pool)->get();
      ASSERT_TRUE(c);
      std::atomic<bool> started{false};
      std::atomic<bool> done{false};
      std::optional<std::string> error;  // the write's failure, if any
      Clock::time_point finished;
      const auto began = Clock::now();
      std::thread writer([&] {
        started = true;
        constexpr std::string_view kWrite = "CREATE TABLE IF NOT EXISTS mine (x)";
        if (grouped) {
          auto r = (*pool)->write_grouped(
              [&](Connection& conn) { return conn.execute(kWrite).has_value(); });
          if (!r) error = r.error().text;
        } else if (auto r = (*c)->execute(kWrite); !r) {
          error = r.error().message;
        }
        finished = Clock::now();
        done = true;
      });
      ASSERT_TRUE(test::eventually([&] { return started.load(); }));
      Clock::time_point released_at{};
      if (released) {
        std::this_thread::sleep_for(100ms);  // the writer is inside SQLite's busy wait by now
        EXPECT_FALSE(done.load());
        released_at = Clock::now();
        other.signal(SIGKILL);
        EXPECT_NE(other.wait_exit(10s), -1);
      }
      writer.join();
      if (released) {
        EXPECT_FALSE(error) << *error;
        EXPECT_GE(finished, released_at);
      } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, "database is locked");
        EXPECT_GE(finished - began, 250ms);  // it waited out the time-out, not failed at once
      }
    }
  }
}

TEST(WriteAheadLog, ATruncatingCheckpointEmptiesTheLogOrTriesLater) {
  const auto db = test::fresh_dir("wal_truncate") / "tovrel.db";
  PoolSettings settings;
  settings.checkpoint_busy_timeout = 20ms;
  auto pool = Pool::open(db, settings);
  ASSERT_TRUE(pool) << pool.error();
  auto& p = **pool;
  const fs::path wal = db.string() + "-wal";
  {
    auto c = p.get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch(
        "CREATE TABLE t (x); WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r "
        "WHERE i < 500) INSERT INTO t SELECT randomblob(1000) FROM r;"));
  }
  ASSERT_GT(file_size_or_zero(wal), 0);

  // A reader in the middle of a read keeps the log: the checkpoint gives up quickly.
  auto reader = Connection::open(db);
  ASSERT_TRUE(reader);
  auto reading = reader->prepare("SELECT x FROM t");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->step());
  {
    auto c = p.get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("INSERT INTO t VALUES (1)"));
  }
  const auto started = Clock::now();
  auto blocked = truncate_write_ahead_log(p);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_FALSE(*blocked);
  EXPECT_LT(Clock::now() - started, 5s);

  reading->reset();
  auto done = truncate_write_ahead_log(p);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(file_size_or_zero(wal), 0);
  auto c = p.get();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("SELECT count(*) FROM t"), 501);
  EXPECT_EQ((*c)->query_scalar<std::int64_t>("PRAGMA journal_size_limit"),
            settings.journal_size_limit);
}

}  // namespace
}  // namespace tovrel::database
