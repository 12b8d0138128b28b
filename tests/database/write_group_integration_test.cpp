// Grouped writes: several threads' writes commit together, each under a savepoint of its own;
// a failed commit runs them alone; nobody hears of a write before it is committed. (Another
// process holding the write lock: write_gate_integration_test.)
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Commits of every connection opened after the first call.
std::atomic<int> commits{0};

int count_commit(void*) {
  ++commits;
  return 0;
}

int hook_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, &count_commit, nullptr);
  return SQLITE_OK;
}

void count_commits() {
  static const bool once = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_connection));
    return true;
  }();
  (void)once;
}

// Counts `sql`'s single value on a connection of its own, outside the pool.
std::int64_t count_on_own_connection(const fs::path& db, const std::string& sql) {
  auto conn = Connection::open(db);
  if (!conn) return -1;
  conn->set_busy_timeout(5000);  // a writer resetting the log holds readers off for a moment
  auto n = conn->query_scalar<std::int64_t>(sql);
  return n ? *n : -1;
}

struct Outcome {
  std::expected<void, GroupedWriteFailure> result;
  std::int64_t seen_on_return = -1;  // the thread's row, read by another connection at once
};

// `units` handed in by one thread each while the test holds the write gate, so that they all
// queue before the first group starts; answers each thread's result.
std::vector<Outcome> run_queued(Pool& pool, const fs::path& db,
                                const std::vector<WriteUnit>& units) {
  std::vector<Outcome> out(units.size());
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  {
    WriteGateHold hold(pool.write_gate(), 10s);
    EXPECT_TRUE(hold);
    for (std::size_t i = 0; i < units.size(); ++i) {
      threads.emplace_back([&, i] {
        out[i].result = pool.write_grouped(units[i]);
        out[i].seen_on_return =
            count_on_own_connection(db, "SELECT count(*) FROM t WHERE who = " + std::to_string(i));
        ++returned;
      });
    }
    EXPECT_TRUE(test::eventually([&] { return pool.grouped_writes_waiting() == units.size(); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(returned.load(), 0) << "a write was answered before its commit could run";
    EXPECT_EQ(count_on_own_connection(db, "SELECT count(*) FROM t"), 0);
  }
  for (auto& t : threads) t.join();
  return out;
}

struct Fixture {
  fs::path db;
  PoolHandle pool;
};

Fixture open_with(const std::string& name, PoolSettings settings = {}) {
  count_commits();
  const auto db = test::fresh_dir(name) / "tovrel.db";
  auto pool = Pool::open(db, std::move(settings));
  EXPECT_TRUE(pool) << pool.error();
  auto c = (*pool)->get();
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->execute_batch(
      "CREATE TABLE t (who INTEGER PRIMARY KEY);"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"));
  return {db, *pool};
}

WriteUnit insert_who(int who) {
  return [who](Connection& c) { return c.execute("INSERT INTO t VALUES (?)", {who}).has_value(); };
}

TEST(WriteGroup, QueuedWritesShareCommitsWithinTheirLimitsAndFailAlone) {
  constexpr int kWriters = 6;
  struct Case {
    const char* name;
    std::size_t max_writes;
    bool clock_passes_hold_per_write;  // every write ages the transaction past its limit
    std::set<int> failing;             // insert their row, then give up
    int commits;
  };
  const Case cases[] = {
      {"all in one", 64, false, {}, 1},
      {"one undone", 64, false, {2}, 1},
      {"first and last undone", 64, false, {0, 5}, 1},
      {"two per commit", 2, false, {}, 3},
      {"held too long", 64, true, {}, kWriters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::int64_t> fake_ns{0};
    PoolSettings settings;
    settings.group_max_writes = c.max_writes;
    if (c.clock_passes_hold_per_write) {
      settings.clock = [&] { return Clock::time_point(std::chrono::nanoseconds(fake_ns.load())); };
    }
    const auto hold = settings.group_max_hold;
    auto f = open_with(std::string("limits_") + std::to_string(&c - cases), settings);
    std::vector<WriteUnit> units;
    for (int i = 0; i < kWriters; ++i) {
      const bool fails = c.failing.contains(i);
      units.push_back([&, i, fails](Connection& conn) {
        if (c.clock_passes_hold_per_write) fake_ns += std::chrono::nanoseconds(hold).count();
        if (!conn.execute("INSERT INTO t VALUES (?)", {i})) return false;
        return !fails;
      });
    }
    const int before = commits.load();
    const auto out = run_queued(*f.pool, f.db, units);
    EXPECT_EQ(commits.load() - before, c.commits);
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(out[i].result) << out[i].result.error().text;
      EXPECT_EQ(out[i].seen_on_return, c.failing.contains(i) ? 0 : 1);
    }
  }
}

TEST(WriteGroup, AFailedCommitRunsEveryWriteAloneAndTellsEachItsOutcome) {
  constexpr int kWriters = 5;
  constexpr int kCulprit = 2;
  struct Case {
    const char* name;
    WriteUnit culprit;
    const char* error;  // the culprit's answer; none: its own failure is its answer
  };
  const Case cases[] = {
      // Checked at the commit only: the group's commit fails, and then the culprit's own.
      {"deferred constraint",
       [](Connection& c) { return c.execute("INSERT INTO child VALUES (99)").has_value(); },
       "FOREIGN KEY constraint failed"},
      // As SQLite does on a full disk or an I/O error: the group's earlier writes are gone.
      {"transaction ended under the group",
       [](Connection& c) {
         (void)c.execute("INSERT INTO t VALUES (?)", {kCulprit});
         return c.execute_batch("ROLLBACK").has_value();
       },
       "cannot commit - no transaction is active"},
      // Its own failure stands: the transaction's end under it adds nothing.
      {"a write that gives up as the transaction ends",
       [](Connection& c) {
         (void)c.execute("INSERT INTO t VALUES (?)", {kCulprit});
         (void)c.execute_batch("ROLLBACK");
         return false;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = open_with(std::string("failed_commit_") + std::to_string(&c - cases));
    std::vector<WriteUnit> units;
    for (int i = 0; i < kWriters; ++i) units.push_back(i == kCulprit ? c.culprit : insert_who(i));
    const auto out = run_queued(*f.pool, f.db, units);
    for (int i = 0; i < kWriters; ++i) {
      SCOPED_TRACE(i);
      if (i == kCulprit && c.error == nullptr) {
        EXPECT_TRUE(out[i].result) << out[i].result.error().text;
        EXPECT_EQ(out[i].seen_on_return, 0);
      } else if (i == kCulprit) {
        ASSERT_FALSE(out[i].result);
        EXPECT_FALSE(out[i].result.error().checkout);
        EXPECT_EQ(out[i].result.error().text, c.error);
        EXPECT_EQ(out[i].seen_on_return, 0);
      } else {
        EXPECT_TRUE(out[i].result) << out[i].result.error().text;
        EXPECT_EQ(out[i].seen_on_return, 1);
      }
    }
    EXPECT_EQ(count_on_own_connection(f.db, "SELECT count(*) FROM child"), 0);
    EXPECT_EQ(count_on_own_connection(f.db, "SELECT count(*) FROM t"), kWriters - 1);
  }
}

// Its group's leader would wait for the gate the thread holds.
TEST(WriteGroup, AThreadHoldingTheGateWritesAloneAtOnce) {
  auto f = open_with("gate_holder");
  WriteGateHold hold(f.pool->write_gate(), 1s);
  ASSERT_TRUE(hold);
  auto written = f.pool->write_grouped(insert_who(7));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(count_on_own_connection(f.db, "SELECT count(*) FROM t WHERE who = 7"), 1);
}

}  // namespace
}  // namespace tovrel::database
