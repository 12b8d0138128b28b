/*
 * Runs the recovery of rows left in 'uploading' against real SQLite databases: the forced pass,
 * which ignores age, the pass that judges a row by its size and age, and the schedule that repeats
 * it. The recovery calls take no pool and use the published one, so each test publishes its
 * database first or removes it on purpose. The record of held and orphaned ids is the other shared
 * state, and it decides which rows a pass may move. Waits and sleeps are injected, so tests count
 * retries instead of sitting through them, and use a wait as the moment to change the database.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "database/schema.hpp"
#include "modules/upload/recovery.hpp"
#include "support/log_capture.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::upload {
namespace {

using namespace std::chrono_literals;
using database::Connection;
using database::PoolSettings;

// Collects log events for as long as it lives. The layer is declared before the id because members
// are initialized in that order and the id comes from adding the layer. The destructor removes it
// again, so events of later tests don't reach it.
struct Capture {
  std::shared_ptr<telemetry::CaptureLayer> layer = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t id = telemetry::add_layer(layer);
  ~Capture() { telemetry::remove_layer(id); }
};

// A published pool on a fresh database with the schema and one target.
struct QueueDb {
  std::filesystem::path db = test::fresh_dir("db") / "tovrel.db";
  database::PoolHandle pool;

  // The checks are EXPECT because gtest's ASSERT returns from the function, which a constructor
  // does not allow. The connection used for the schema goes back when the constructor ends; with
  // max_connections = 1, keeping it would leave none for the test.
  explicit QueueDb(PoolSettings settings = {}) {
    auto p = database::Pool::open(db, std::move(settings));
    EXPECT_TRUE(p) << p.error();
    pool = *p;
    database::set_global_pool(pool);
    auto c = pool->get();
    EXPECT_TRUE(c);
    EXPECT_TRUE(database::create_all_tables(**c));
    EXPECT_TRUE((*c)->execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')"));
  }
  // Unpublishes the pool, so a later test can't find this database by accident.
  ~QueueDb() { database::set_global_pool(nullptr); }

  // The values are picked so that every column a recovery writes visibly changes: progress 40
  // instead of 0, no error, not retryable, a start time, and an update time far in the past.
  void add(const std::string& id, const std::string& status, int retries) {
    auto c = pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress, "
        "retries, error, retryable_error, upload_started_at, updated_at) "
        "VALUES (?, 't1', ?, ?, 10, ?, 40, ?, NULL, 0, '2026-01-01 10:00:00', '2000-01-01 "
        "00:00:00')",
        {id, id + ".jpg", "/photos/" + id + ".jpg", status, retries}));
  }
};

struct Row {
  std::string status;
  std::int64_t progress;
  std::int64_t retries;
  std::optional<std::string> error;
  std::int64_t retryable;
  std::optional<std::string> started;
  std::string updated;
};

// Uses EXPECT since ASSERT can't be used in a function that returns a value. The two optional
// columns are those that may be NULL here: error before a recovery, upload_started_at after one.
Row read(database::Pool& pool, const std::string& id) {
  auto c = pool.get();
  EXPECT_TRUE(c);
  auto row = (*c)->query_row<Row>(
      "SELECT status, progress, retries, error, retryable_error, upload_started_at, updated_at "
      "FROM uploads WHERE id = ?",
      {id}, [](const database::Row& r) -> std::expected<Row, database::SqlError> {
        return Row{*r.get<std::string>(0),  *r.get<std::int64_t>(1),
                   *r.get<std::int64_t>(2), *r.get<std::optional<std::string>>(3),
                   *r.get<std::int64_t>(4), *r.get<std::optional<std::string>>(5),
                   *r.get<std::string>(6)};
      });
  EXPECT_TRUE(row);
  return *row;
}

// Each moved row gains one retry, whatever it had: 0 becomes 1, 2 becomes 3, 5 becomes 6, so a
// high count doesn't stop a forced recovery. The failed row shows that only 'uploading' is
// touched.
TEST(ForceRecovery, UploadingRowsGoBackToPending) {
  QueueDb q;
  q.add("u1", "uploading", 0);
  q.add("u2", "uploading", 2);
  q.add("u3", "uploading", 5);
  q.add("f1", "failed", 3);
  Capture cap;
  // Nothing competes for the database here, so a request to wait would mean that an attempt had
  // failed.
  auto count =
      force_recover_all_uploading([](std::chrono::milliseconds) { FAIL() << "no wait expected"; });
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);

  const std::vector<std::pair<std::string, std::int64_t>> recovered = {
      {"u1", 1}, {"u2", 3}, {"u3", 6}};
  for (const auto& [id, retries] : recovered) {
    const auto r = read(*q.pool, id);
    EXPECT_EQ(r.status, "pending") << id;
    EXPECT_EQ(r.progress, 0) << id;
    EXPECT_EQ(r.retries, retries) << id;
    EXPECT_EQ(r.error, "Recuperação forçada") << id;
    EXPECT_EQ(r.retryable, 1) << id;
    EXPECT_FALSE(r.started) << id;
    // Timestamps are text in year-month-day order, so comparing strings compares times; the seeded
    // year 2000 would fail this.
    EXPECT_GT(r.updated, "2026-01-01") << id;
  }
  const auto failed = read(*q.pool, "f1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.retries, 3);
  EXPECT_EQ(failed.progress, 40);
  EXPECT_EQ(failed.updated, "2000-01-01 00:00:00");

  const auto events = cap.layer->matching("[Recovery]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "[Recovery] 🔥 FORÇADO: 3 uploads em 'uploading' voltaram para 'pending'");
  EXPECT_EQ(events[0].target, "app::modules::upload::recovery");
  EXPECT_EQ(events[0].level, telemetry::Level::Info);

  cap.layer->clear();
  // The first pass left no row in 'uploading', so this one moves nothing and must also log
  // nothing.
  auto none = force_recover_all_uploading();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(cap.layer->matching("[Recovery]").empty());
}

TEST(ForceRecovery, RetriesWhileAnotherWriterHoldsTheLock) {
  PoolSettings settings;
  // No busy wait inside SQLite, so the lock reaches the write retry at once.
  settings.preferred_setup =
      "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=0; PRAGMA foreign_keys=ON;";
  settings.busy_timeout = 0ms;
  QueueDb q(settings);
  q.add("u1", "uploading", 0);

  // A connection outside the pool plays the other writer. BEGIN IMMEDIATE takes the write lock at
  // once, before the recovery starts.
  auto writer = Connection::open(q.db);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute_batch(
      "BEGIN IMMEDIATE; INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'B');"));
  std::vector<std::int64_t> waits;
  // The injected wait also drives the test: the lock survives the first wait and is released in
  // the second, so the third attempt succeeds. All of it happens on one thread, with no race over
  // when the lock goes.
  auto count = force_recover_all_uploading([&](std::chrono::milliseconds d) {
    waits.push_back(d.count());
    if (waits.size() == 2) {
      EXPECT_TRUE(writer->execute_batch("COMMIT"));
    }
  });
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
  // These are the waits asked for, not time slept. Exact values can be compared only because the
  // delays have no random part.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{25, 67}));
  EXPECT_EQ(read(*q.pool, "u1").status, "pending");
}

// A missing pool is not a passing condition, so the error comes back without a single wait, unlike
// the checkout timeout below.
TEST(ForceRecovery, FailsAtOnceWithoutAPool) {
  database::set_global_pool(nullptr);
  int waits = 0;
  auto result = force_recover_all_uploading([&](std::chrono::milliseconds) { ++waits; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Database não inicializado. Faça login primeiro.");
  EXPECT_EQ(waits, 0);
}

TEST(ForceRecovery, CheckoutTimeOutIsRetriedWithItsText) {
  PoolSettings settings;
  settings.max_connections = 1;
  settings.checkout_timeout = 5ms;
  QueueDb q(settings);
  // Keeps the only connection until the test ends, so every attempt runs into the 5 ms checkout
  // limit. Five attempts have four waits between them, and the last error is returned with the
  // pool's own text after the prefix.
  auto held = q.pool->get();
  ASSERT_TRUE(held);
  int waits = 0;
  auto result = force_recover_all_uploading([&](std::chrono::milliseconds) { ++waits; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Erro ao obter conexão: timed out waiting for connection");
  EXPECT_EQ(waits, 4);
}

namespace held_uploads = database::repositories::queue::held_uploads;

class RecoveryTest : public test::QueueTest {};

// Pairs of rows two minutes apart enclose each limit, which leaves room for a slow test run. The
// sizes test the band edges: 1,000,000 bytes is recovered after 5 minutes while one byte more
// still stays at 6, and 100,000,000 bytes is recovered after 13 while one byte more stays at 119.
// A row without a start time is recovered at age 0.
TEST_F(RecoveryTest, StalledRowsByBandAndStart) {
  struct Case {
    std::string id;
    std::int64_t size;
    int minutes_ago;
    bool started;
    bool recovered;
  };
  const Case cases[] = {
      {"huge-121", 100'000'001, 121, true, true},
      {"huge-119", 100'000'001, 119, true, false},
      {"100mb-13", 100'000'000, 13, true, true},
      {"100mb-11", 100'000'000, 11, true, false},
      {"5mb-8", 5'000'000, 8, true, true},
      {"5mb-6", 5'000'000, 6, true, false},
      {"1mb-5", 1'000'000, 5, true, true},
      {"1mb-3", 1'000'000, 3, true, false},
      {"1mb+1-8", 1'000'001, 8, true, true},
      {"1mb+1-6", 1'000'001, 6, true, false},
      {"nostart", 10, 0, false, true},
  };
  for (const auto& c : cases) {
    // Every started row gets the current time as its start, so only updated_at can make it look
    // stalled.
    seed({.id = c.id,
          .status = "uploading",
          .file_size = c.size,
          .retries = 2,
          .retryable_error = 0,
          .error = "old",
          .updated_at = "datetime('now', '-" + std::to_string(c.minutes_ago) + " minutes')",
          .upload_started_at = c.started ? "CURRENT_TIMESTAMP" : "NULL"});
  }
  // Age alone is not enough: these two are far older than any limit but are not in 'uploading'.
  seed({.id = "old-pending", .updated_at = "'2000-01-01 00:00:00'"});
  seed({.id = "old-failed", .status = "failed", .updated_at = "'2000-01-01 00:00:00'"});

  test::LogCapture logs;
  std::size_t expected = 0;
  // Six of the eleven cases count: one for each of the five size groups and the row without a
  // start.
  for (const auto& c : cases) expected += c.recovered ? 1 : 0;
  EXPECT_EQ(recover_stalled_uploads(recorder()).value(), expected);
  for (const auto& c : cases) {
    // The text reads status, progress, retries, retryable flag, error. A recovered row goes from 2
    // retries to 3 and its old error is replaced; the others keep both.
    EXPECT_EQ(state_of(c.id), c.recovered
                                  ? "pending|0|3|1|Upload travado - recuperando automaticamente"
                                  : "uploading|0|2|0|old")
        << c.id;
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending' AND "
                                 "upload_started_at IS NOT NULL"),
            1);  // only old-pending, which was never touched
  EXPECT_EQ(status_of("old-failed"), "failed");
  EXPECT_EQ(
      logs->matching(fmt::format("[Recovery] ⚠️ Recuperados {} uploads travados em 'uploading'",
                                 expected))
          .size(),
      1u);
  logs->clear();
  // The recovered rows are pending now and the rest are still within their limits, so a second run
  // finds nothing.
  EXPECT_EQ(recover_stalled_uploads(recorder()).value(), 0u);
  EXPECT_TRUE(logs->matching("[Recovery]").empty());
}

// Both rows lack a start time and would be recovered alike; the hold is the only difference
// between them. The forced pass respects it too, which is why it counts 1 and not 2.
TEST_F(RecoveryTest, HeldRowsStayWithTheirWorker) {
  seed({.id = "held", .status = "uploading", .upload_started_at = "NULL"});
  seed({.id = "lost", .status = "uploading", .upload_started_at = "NULL"});
  const std::vector<std::string> ids = {"held"};
  held_uploads::hold(ids);
  EXPECT_EQ(recover_stalled_uploads(recorder()).value(), 1u);
  EXPECT_EQ(status_of("held"), "uploading");
  EXPECT_EQ(status_of("lost"), "pending");

  seed({.id = "forced", .status = "uploading"});
  EXPECT_EQ(force_recover_all_uploading(recorder()).value(), 1u);
  EXPECT_EQ(status_of("held"), "uploading");
  EXPECT_EQ(state_of("forced"), "pending|0|1|1|Recuperação forçada");
}

// Rows whose worker gave up writing their outcome go back at the next run, whatever their age,
// with their retries and error as they were; a held one, a registered one and one that is no
// longer uploading stay as they are. Only the held one is looked at again by the next run.
TEST_F(RecoveryTest, OrphanedRowsGoBackAtTheNextRunWithTheirRetries) {
  struct Case {
    std::string id;
    std::string status;
    std::string after;
  };
  const Case cases[] = {
      {"orphan", "uploading", "pending|0|2|0|old"},
      {"orphan-held", "uploading", "uploading|40|2|0|old"},
      {"orphan-registered", "uploading", "uploading|40|2|0|old"},
      {"orphan-failed", "failed", "failed|40|2|0|old"},
  };
  for (const auto& c : cases) {
    seed({.id = c.id, .status = c.status, .retries = 2, .retryable_error = 0, .error = "old"});
    held_uploads::orphan(c.id);
  }
  // Same status as the orphan but never marked as one, so it shows that the mark, not the status,
  // moves a row at once.
  seed({.id = "fresh", .status = "uploading"});
  // Runs after all the seeding so that every row has progress 40: a row put back shows 0, one left
  // alone still shows 40.
  ASSERT_TRUE(db->conn()->execute("UPDATE uploads SET progress = 40"));
  ASSERT_TRUE(
      db->conn()->execute("UPDATE uploads SET remote_id = 7 WHERE id = 'orphan-registered'"));
  const std::vector<std::string> held = {"orphan-held"};
  held_uploads::hold(held);

  EXPECT_EQ(recover_stalled_uploads(recorder()).value(), 1u);
  for (const auto& c : cases) EXPECT_EQ(state_of(c.id), c.after) << c.id;
  EXPECT_EQ(status_of("fresh"), "uploading");
  // The run dropped the ids it moved and also those that no longer qualified, the registered and
  // the failed one. Only the held id waits for another run.
  EXPECT_EQ(held_uploads::orphaned(), held);

  held_uploads::release("orphan-held");
  EXPECT_EQ(recover_stalled_uploads(recorder()).value(), 1u);
  EXPECT_EQ(status_of("orphan-held"), "pending");
  EXPECT_TRUE(held_uploads::orphaned().empty());
}

// Forced recoveries running beside claims: a claimed row is held before its claim commits and
// the recovery reads the held ids under the write lock, so no claimed row is ever moved back.
TEST_F(RecoveryTest, ConcurrentClaimsKeepEveryClaimedRow) {
  // Batches of 5 mean at least 80 successful claims spread over four threads, enough for
  // recoveries to fall between them.
  constexpr int kRows = 400;
  {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(conn->execute(
          "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
          "VALUES (?, 't1', 'f.jpg', '/fotos/f.jpg', 10, 'pending')",
          {fmt::format("r{:03}", i)}));
    }
    ASSERT_TRUE(conn->execute_batch("COMMIT"));
  }
  const runtime::SleepFn no_wait = [](std::chrono::milliseconds) {};
  // Every way out of a claimer's loop lowers this, the failed claim included; otherwise the
  // recovery loop below would never end.
  std::atomic<int> claimers_left{4};
  std::atomic<std::size_t> claimed{0};
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto rows = database::repositories::queue::claim_pending_uploads_batch(5, no_wait);
        if (!rows) {
          std::lock_guard lock(mutex);
          failures.push_back(rows.error());
          break;
        }
        // An empty batch can mean the end only while no row goes back to pending.
        if (rows->empty()) break;
        claimed += rows->size();
      }
      --claimers_left;
    });
  }
  std::size_t recoveries = 0;
  // Runs the body before testing the counter, so there is at least one recovery even if the
  // claimers finish first.
  do {
    auto moved = force_recover_all_uploading(no_wait);
    EXPECT_TRUE(moved) << moved.error();
    // A failed call counts as 1 here, so it can't pass for a recovery that moved nothing.
    EXPECT_EQ(moved.value_or(1), 0u);
    ++recoveries;
    // A short pause, or the loop takes the write lock again and again before any claim can.
    std::this_thread::sleep_for(1ms);
  } while (claimers_left > 0);
  for (auto& t : threads) t.join();
  // gtest builds the message only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(recoveries, 0u);
  EXPECT_EQ(claimed.load(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(held_uploads::count(), static_cast<std::size_t>(kRows));
  // A recovery adds a retry, so a row moved back and claimed again would show more than 1; it
  // would also push the claimed total above 400.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'uploading' AND "
                                 "retries = 1"),
            kRows);
}

TEST_F(RecoveryTest, NoPoolAnswersItsText) {
  db.reset();
  EXPECT_EQ(recover_stalled_uploads(recorder()).error(),
            "Database não inicializado. Faça login primeiro.");
  EXPECT_TRUE(waits.empty());
}

// The schedule against the real recovery: one run once the database is ready, then one after
// each period; the injected sleep ends the task after its second wait.
TEST_F(RecoveryTest, PeriodicRunsAfterTheDatabaseWaitAndEachPeriod) {
  seed({.id = "nostart", .status = "uploading", .upload_started_at = "NULL"});
  std::vector<std::string> steps;
  std::vector<std::chrono::milliseconds> sleeps;
  test::LogCapture logs;
  PeriodicRecoverySettings settings;
  settings.wait_for_database = [&] { steps.push_back("wait"); };
  settings.recover = [&] {
    steps.push_back("run");
    return recover_stalled_uploads(recorder());
  };
  // Returns true for the first two waits and false for the third, which gives three runs and three
  // waits. The rows added during the first wait are there for the second run: 50 MB at 13 minutes
  // is past its limit, 150 MB at 100 minutes is not.
  settings.sleep = [&](std::chrono::milliseconds period) {
    sleeps.push_back(period);
    if (sleeps.size() == 1) {
      seed({.id = "50mb-13",
            .status = "uploading",
            .file_size = 50'000'000,
            .updated_at = "datetime('now', '-13 minutes')"});
      seed({.id = "150mb-100",
            .status = "uploading",
            .file_size = 150'000'000,
            .updated_at = "datetime('now', '-100 minutes')"});
    }
    return sleeps.size() < 3;
  };
  periodic_recovery(std::move(settings));

  EXPECT_EQ(steps, (std::vector<std::string>{"wait", "run", "run", "run"}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, kRecoveryPeriod)));
  EXPECT_EQ(status_of("nostart"), "pending");
  EXPECT_EQ(status_of("50mb-13"), "pending");
  EXPECT_EQ(status_of("150mb-100"), "uploading");

  const auto started = logs->matching("[Main] - começando worker de recuperação periódica");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, telemetry::Level::Debug);
  const auto initial = logs->matching("[Recovery] - recuperação inicial concluída");
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0].level, telemetry::Level::Info);
  // The initial run puts its count in a field, while the periodic runs write it into the message.
  EXPECT_EQ(telemetry::value_text(initial[0].find("recovered_count")->value), "1");
  // The third run found nothing and said nothing.
  const auto periodic = logs->matching("[Recovery] ✅ Recuperação executada:");
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_EQ(periodic[0].message, "[Recovery] ✅ Recuperação executada: 1 uploads recuperados");
  EXPECT_EQ(periodic[0].level, telemetry::Level::Info);
}

// A failed initial run is logged as Info when the user is signed out and as Error otherwise, with
// the cause in the message. A failed periodic run is a Warn with the cause in its error field.
// Runs that recover nothing log nothing, and no failure stops the next run.
TEST(PeriodicRecovery, FailedRunsAreLoggedByKindAndTheScheduleGoesOn) {
  using Result = std::expected<std::uint64_t, std::string>;
  struct Case {
    std::vector<Result> runs;  // the initial run, then the periodic ones
    std::vector<std::pair<telemetry::Level, std::string>> logged;
  };
  const std::string signed_out = "Database não inicializado. Faça login primeiro.";
  const std::vector<Case> cases = {
      {{std::unexpected(signed_out), std::unexpected(signed_out), Result(2)},
       {{telemetry::Level::Info, "[Recovery] - erro na recuperação inicial: " + signed_out},
        {telemetry::Level::Warn, "[Recovery] - erro na recuperação periódica"},
        {telemetry::Level::Info, "[Recovery] ✅ Recuperação executada: 2 uploads recuperados"}}},
      {{std::unexpected(std::string("Erro ao recuperar uploads travados: disk I/O error")),
        Result(0)},
       {{telemetry::Level::Error,
         "[Recovery] - erro na recuperação inicial: Erro ao recuperar uploads travados: disk I/O "
         "error"}}},
      {{Result(0), Result(0), Result(0)}, {}},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    std::size_t next = 0;
    PeriodicRecoverySettings settings;
    settings.wait_for_database = [] {};
    // at() throws if the schedule asks for more runs than the case lists, instead of reading past
    // the end.
    settings.recover = [&] { return c.runs.at(next++); };
    // Ends the schedule once every listed result has been used: with three results it returns
    // true, true, false.
    settings.sleep = [&](std::chrono::milliseconds) { return next < c.runs.size(); };
    periodic_recovery(std::move(settings));
    EXPECT_EQ(next, c.runs.size());

    std::vector<std::pair<telemetry::Level, std::string>> logged;
    for (const auto& e : logs->matching("[Recovery]")) logged.emplace_back(e.level, e.message);
    EXPECT_EQ(logged, c.logged);
    for (const auto& e : logs->matching("erro na recuperação periódica")) {
      EXPECT_EQ(telemetry::value_text(e.find("error")->value), signed_out);
    }
  }
}

TEST(PeriodicRecovery, StartsOnAThreadOfItsOwn) {
  // Shared between the test and the sleep callback, so the started thread still has a valid
  // promise if the test gives up after 5 seconds.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  PeriodicRecoverySettings settings;
  settings.wait_for_database = [] {};
  settings.recover = [] { return std::expected<std::uint64_t, std::string>(0); };
  auto done = ran->get_future();
  settings.sleep = [ran](std::chrono::milliseconds) {
    ran->set_value(std::this_thread::get_id());
    // Stopping after the first run matters here: a second set_value on the same promise would
    // throw.
    return false;
  };
  start_periodic_recovery(std::move(settings));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace tovrel::modules::upload
