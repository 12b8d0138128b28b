// Grouped writes: several threads' writes commit together, each under a savepoint of its own;
// a failed commit runs them alone; nobody hears of a write before it is committed. (Another
// process holding the write lock: write_gate_integration_test.)
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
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

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

std::size_t writer_threads() {
  std::size_t n = 0;
  for (const auto& t : test::thread_samples(getpid())) n += t.name == "db-writer" ? 1 : 0;
  return n;
}

// Writes handed in from many threads at once, some of which give up or throw: each thread hears
// its own outcome, the others' writes all commit, and every write ran on the pool's one writer
// thread, none on a thread that handed one in.
TEST(WriteGroup, WritesFromManyThreadsRunOnTheWriterAndEachLearnsItsOwnOutcome) {
  constexpr int kThreads = 24;
  constexpr int kWritesEach = 25;
  enum class Kind { Keep, GiveUp, Throw };
  const auto kind_of = [](int thread, int n) {
    const int k = thread * kWritesEach + n;
    return k % 7 == 3 ? Kind::GiveUp : k % 11 == 5 ? Kind::Throw : Kind::Keep;
  };
  auto f = open_with("many_threads");
  std::mutex seen_mutex;
  std::set<std::thread::id> ran_on;
  std::set<std::string> ran_on_names;
  std::set<std::thread::id> callers;
  std::atomic<int> wrong_answers{0};
  std::atomic<int> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard lock(seen_mutex);
        callers.insert(std::this_thread::get_id());
      }
      for (int n = 0; n < kWritesEach; ++n) {
        const Kind kind = kind_of(t, n);
        const int who = t * kWritesEach + n;
        const WriteUnit unit = [&, kind, who](Connection& c) {
          {
            std::lock_guard lock(seen_mutex);
            ran_on.insert(std::this_thread::get_id());
            ran_on_names.insert(current_thread_name());
          }
          if (!c.execute("INSERT INTO t VALUES (?)", {who})) return false;
          if (kind == Kind::Throw) throw std::runtime_error("unit " + std::to_string(who));
          return kind == Kind::Keep;
        };
        try {
          auto written = f.pool->write_grouped(unit);
          if (!written || kind == Kind::Throw) ++wrong_answers;
          if (kind == Kind::Keep) ++kept;
        } catch (const std::runtime_error& e) {
          if (kind != Kind::Throw || e.what() != "unit " + std::to_string(who)) ++wrong_answers;
        }
        // Answered only after its commit: another connection sees the row at once, or not at
        // all for a write undone.
        const auto rows = count_on_own_connection(
            f.db, "SELECT count(*) FROM t WHERE who = " + std::to_string(who));
        if (rows != (kind == Kind::Keep ? 1 : 0)) ++wrong_answers;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong_answers.load(), 0);
  EXPECT_EQ(count_on_own_connection(f.db, "SELECT count(*) FROM t"), kept.load());
  ASSERT_EQ(ran_on.size(), 1u);
  EXPECT_FALSE(callers.contains(*ran_on.begin()));
  EXPECT_EQ(ran_on_names, std::set<std::string>{"db-writer"});
  EXPECT_EQ(f.pool->grouped_writes_waiting(), 0u);
}

// The writer runs the writes in the order they were handed in, within a group and across
// groups.
TEST(WriteGroup, WritesRunInTheOrderTheyWereHandedIn) {
  constexpr int kWriters = 12;
  PoolSettings settings;
  settings.group_max_writes = 5;  // three groups
  auto f = open_with("order", settings);
  {
    auto c = f.pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_batch("CREATE TABLE ran (seq INTEGER PRIMARY KEY, who INTEGER)"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  {
    WriteGateHold hold(f.pool->write_gate(), 10s);
    ASSERT_TRUE(hold);
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        auto written = f.pool->write_grouped([i](Connection& c) {
          return c.execute("INSERT INTO ran (who) VALUES (?)", {i}).has_value();
        });
        if (!written) ++failed;
      });
      // The next thread hands in its write only once this one's is queued.
      ASSERT_TRUE(test::eventually(
          [&] { return f.pool->grouped_writes_waiting() == static_cast<std::size_t>(i + 1); }));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto c = Connection::open(f.db);
  ASSERT_TRUE(c);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    auto who = c->query_scalar<std::int64_t>("SELECT who FROM ran ORDER BY seq LIMIT 1 OFFSET " +
                                             std::to_string(i));
    ASSERT_TRUE(who);
    EXPECT_EQ(*who, i);
  }
}

// A retired pool answers the writes still waiting as a refused checkout and takes no more;
// the pool's end joins its writer thread.
TEST(WriteGroup, ClosingThePoolAnswersWaitingWritesAndEndsItsWriter) {
  const std::size_t before = writer_threads();
  auto f = open_with("closing");
  // The writer names itself once it runs, which on a busy core can come after the open.
  ASSERT_TRUE(test::eventually([&] { return writer_threads() == before + 1; }));
  constexpr int kWaiting = 4;
  std::vector<std::expected<void, GroupedWriteFailure>> out(kWaiting);
  std::vector<std::thread> threads;
  {
    WriteGateHold hold(f.pool->write_gate(), 10s);
    ASSERT_TRUE(hold);
    for (int i = 0; i < kWaiting; ++i) {
      threads.emplace_back([&, i] { out[i] = f.pool->write_grouped(insert_who(i)); });
    }
    ASSERT_TRUE(test::eventually([&] { return f.pool->grouped_writes_waiting() == kWaiting; }));
    ASSERT_TRUE(f.pool->retire(0ms));
    // Answered while the gate is still held: none of them waits for the writer's turn.
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(out[i]);
    EXPECT_TRUE(out[i].error().checkout);
    EXPECT_EQ(out[i].error().text, NOT_INITIALIZED_TEXT);
  }
  auto later = f.pool->write_grouped(insert_who(9));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text, NOT_INITIALIZED_TEXT);
  EXPECT_EQ(f.pool->grouped_writes_waiting(), 0u);
  EXPECT_EQ(count_on_own_connection(f.db, "SELECT count(*) FROM t"), 0);
  f.pool.reset();
  EXPECT_EQ(writer_threads(), before);
}

// The writer would wait for the gate the thread holds.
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
