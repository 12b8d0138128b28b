/*
 * Tests the database log layer on its own and together with the file layer, against a real SQLite
 * file. A writer thread takes queued entries and asks `get_pool` for the database; a promise used
 * as a gate lets a test hold that thread there for as long as it needs. The main rule under test
 * is that a logging call returns even then: entries beyond the queue are dropped, and the writer
 * later logs one report with their number.
 */
#include "telemetry_stack/db_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "database/schema.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace tovrel::telemetry_stack {
namespace {

using telemetry::add_layer;
using telemetry::CaptureLayer;
using telemetry::error;
using telemetry::Event;
using telemetry::Level;
using telemetry::remove_layer;
using telemetry::set_filter;
using telemetry::value_text;
using namespace std::chrono;
using database::PoolHandle;
namespace repo = database::repositories;

struct DbLayer : ::testing::Test {
  PoolHandle pool;

  void SetUp() override {
    auto opened = database::Pool::open(test::fresh_dir("db") / "tovrel.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(database::create_all_tables(conn->get()).has_value());
  }

  std::vector<repo::LogRecord> rows() {
    repo::SystemLogsQueryParams all;
    // Enough for the small tests; the test with thousands of entries counts its rows in SQL
    // instead.
    all.per_page = 500;
    auto r = repo::query_system_logs_paginated(pool, all);
    EXPECT_TRUE(r.has_value());
    return r ? r->items : std::vector<repo::LogRecord>{};
  }

  // The writer is asynchronous: wait a bounded time for `count` rows.
  std::vector<repo::LogRecord> wait_rows(std::size_t count) {
    const auto deadline = steady_clock::now() + seconds(5);
    // Stops as soon as `count` rows exist, or after five seconds with fewer, so each caller
    // asserts the size it needs.
    auto found = rows();
    while (found.size() < count && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
      found = rows();
    }
    return found;
  }

  static Event event(Level level, std::string message) {
    Event e;
    e.level = level;
    e.target = "upload.worker";
    e.message = std::move(message);
    e.fields = {{"upload_id", "u-1"}, {"retries", 1u}};
    e.time = system_clock::now();
    return e;
  }
};

TEST_F(DbLayer, WritesWarnAndErrorRows) {
  auto layer = DbLogLayer::create(
      {.get_pool = [this] { return std::expected<PoolHandle, std::string>(pool); }});
  layer->on_event(event(Level::Info, "info"));
  layer->on_event(event(Level::Warn, "[Worker] aviso"));
  layer->on_event(event(Level::Error, "[Worker] erro"));
  const auto found = wait_rows(2);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& r : found) {
    EXPECT_TRUE(r.level == 2 || r.level == 3);
    EXPECT_EQ(r.context_service, std::nullopt);
    ASSERT_TRUE(r.metadata.has_value());
    // Keys come out in alphabetical order, which lets the whole JSON text be compared.
    EXPECT_EQ(*r.metadata,
              R"({"category":"upload","retries":1,"target":"upload.worker","upload_id":"u-1"})");
  }
}

TEST_F(DbLayer, EntriesTakenWithoutPoolAreLostForGood) {
  std::atomic<bool> logged_in{false};
  std::atomic<int> asked{0};
  auto layer = DbLogLayer::create({.get_pool = [&]() -> std::expected<PoolHandle, std::string> {
    // Counts how often the writer asks for a pool: once for each entry it takes in this test.
    ++asked;
    if (!logged_in) return std::unexpected(std::string(database::NOT_INITIALIZED_TEXT));
    return pool;
  }});
  layer->on_event(event(Level::Error, "antes do login"));
  layer->on_event(event(Level::Warn, "também antes"));
  const auto deadline = steady_clock::now() + seconds(5);
  while (asked < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(asked.load(), 2);
  logged_in = true;
  // Sent after the pool became available. A writer that kept the two earlier entries for a retry
  // would store them as well.
  layer->on_event(event(Level::Warn, "depois do login"));
  const auto found = wait_rows(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "depois do login");
}

TEST_F(DbLayer, ErrorWhileHoldingAWriteTransactionDoesNotStall) {
  database::set_global_pool(pool);
  auto layer = DbLogLayer::create();
  const auto id = add_layer(layer);
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    // The write lock is held from here to the commit, so the row logged in between can be stored
    // only afterwards.
    auto tx = conn->get().transaction(database::TxMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(
        conn->get().execute("INSERT INTO preferences (key, value) VALUES ('k', 'v')").has_value());
    const auto start = steady_clock::now();
    error("app::database::helpers", "[Database] - erro SQL dentro da transação", {{"error", "x"}});
    // The bound shows that the call merely queues its entry; waiting for the insert would block
    // the one thread able to commit.
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    ASSERT_TRUE(tx->commit().has_value());
  }
  // Unregistering stops new events, but `layer` still owns the object and the queued entry is
  // still written.
  remove_layer(id);
  const auto found = wait_rows(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, 3);
  EXPECT_EQ(found[0].message, "[Database] - erro SQL dentro da transação");
  database::set_global_pool(nullptr);
}

// A stuck database never holds up a logging call: what the queue cannot take is left out of the
// database copy, and the writer tells how many once it caught up.
TEST_F(DbLayer, FullQueueDropsTheDatabaseCopyWithoutWaiting) {
  auto capture = std::make_shared<CaptureLayer>();
  // Just the capturing layer is registered. The database layer gets its events by direct calls, so
  // the writer's report reaches `capture` without adding a fourth row.
  const auto capture_id = add_layer(capture);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> asked{0};
  auto layer = DbLogLayer::create({.capacity = 2, .get_pool = [&, opened] {
                                     ++asked;
                                     opened.wait();  // a stuck database
                                     return std::expected<PoolHandle, std::string>(pool);
                                   }});
  layer->on_event(event(Level::Warn, "1"));  // taken by the writer, which then waits
  const auto deadline = steady_clock::now() + seconds(10);
  while (asked == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // Entry 1 must have left the queue before the others are sent. Otherwise it could still fill one
  // of the two places, and entry 3 would be dropped too.
  ASSERT_EQ(asked.load(), 1);
  auto producer = std::async(std::launch::async, [&] {
    // With the writer held, 2 and 3 fill the queue, and 4 and 5 find no place.
    for (int i = 2; i <= 5; ++i) layer->on_event(event(Level::Warn, std::to_string(i)));
  });
  const bool returned = producer.wait_for(seconds(30)) == std::future_status::ready;
  // The gate opens before the assertion: a future from `std::async` waits for its task when
  // destroyed, so leaving the test with a producer still blocked would hang.
  gate.set_value();
  ASSERT_TRUE(returned) << "a logging call waited for the database";
  const auto found = wait_rows(3);
  ASSERT_EQ(found.size(), 3u);
  std::vector<std::string> messages;
  for (const auto& r : found) messages.push_back(r.message);
  // Sorted because the query's row order is not what is being tested.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"1", "2", "3"}));
  std::vector<Event> reports;
  // Up to 500 rounds of 10 ms, so about five seconds for the report to arrive.
  for (int i = 0; i < 500 && reports.empty(); ++i) {
    reports = capture->matching(kDroppedEntriesText);
    if (reports.empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  // Done before the assertions, because a failing ASSERT leaves the test at once.
  remove_layer(capture_id);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, Level::Warn);
  const auto* dropped = reports[0].find("dropped");
  ASSERT_NE(dropped, nullptr);
  // Entries 4 and 5 are the two counted here.
  EXPECT_EQ(value_text(dropped->value), "2");
}

// The whole stack: 2,000 ERRORs logged while the database writer is stuck all return at once;
// the console and the daily file keep every one, the database gets what its queue held plus the
// report of the rest.
TEST_F(DbLayer, ThousandsOfErrorsWhileTheWriterIsStuck) {
  constexpr int kErrors = 2000;
  // Lets everything through, so the counts do not depend on the default filter; `remove_all`
  // restores it.
  set_filter([](Level, std::string_view) { return true; });
  const auto folder = test::fresh_dir("logs");
  auto file = FileLayer::open({.folder = folder});
  ASSERT_TRUE(file.has_value()) << file.error();
  auto console = std::make_shared<CaptureLayer>();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto db = DbLogLayer::create({.get_pool = [this, opened] {
    opened.wait();
    return std::expected<PoolHandle, std::string>(pool);
  }});
  // Here the database layer is registered as well, so the writer's own report comes back to it and
  // is stored as a row.
  const std::vector<std::uint64_t> ids = {add_layer(console), add_layer(db), add_layer(*file)};
  const auto remove_all = [&] {
    for (auto id : ids) remove_layer(id);
    set_filter(nullptr);
  };

  auto producer = std::async(std::launch::async, [] {
    for (int i = 0; i < kErrors; ++i) {
      error("app::actors::upload::worker_actor", "[Worker] erro de teste", {{"n", i}});
    }
  });
  // The time limit turns a blocked logging call into a failed test rather than an endless wait.
  const bool returned = producer.wait_for(seconds(60)) == std::future_status::ready;
  EXPECT_EQ(console->matching("[Worker] erro de teste").size(), static_cast<std::size_t>(kErrors));
  gate.set_value();
  // On failure the layers are removed now, since the assertion below ends the test. On success
  // they must stay, or the report would not reach the database.
  if (!returned) remove_all();
  ASSERT_TRUE(returned) << "logging calls waited for the stuck database";

  // The file layer also finishes its work in the background, so the file is read only once it is
  // idle.
  ASSERT_TRUE((*file)->wait_idle(seconds(30)));
  std::ifstream in(folder / log_file_name(system_clock::now()));
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    // Counts just the test's own lines; others, such as the report, may be in the same file.
    if (line.find("[Worker] erro de teste") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, kErrors);

  const auto count = [this](const std::string& sql) {
    auto conn = pool->get();
    EXPECT_TRUE(conn.has_value());
    // A failure gives -1, not 0, so the polling loop below ends at once and the final comparison
    // fails.
    return conn ? conn->get().query_scalar<std::int64_t>(sql).value_or(-1) : -1;
  };
  const std::string reported_sql =
      "SELECT COUNT(*) FROM system_logs WHERE message = '" + std::string(kDroppedEntriesText) + "'";
  const auto deadline = steady_clock::now() + seconds(60);
  // The report is logged after the writer has caught up, so its row also tells that the kept
  // errors can be counted.
  while (count(reported_sql) == 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  remove_all();
  const auto written =
      count("SELECT COUNT(*) FROM system_logs WHERE message = '[Worker] erro de teste'");
  // What the writer had taken plus a full queue; the rest is counted in the report.
  EXPECT_GT(written, static_cast<std::int64_t>(kDbLogChannelCapacity));
  // Some entries must have been dropped, otherwise the test would not have reached the case it is
  // about.
  EXPECT_LT(written, kErrors);
  EXPECT_EQ(count(reported_sql), 1);
  // Written and dropped must add up to 2,000: with 1,100 rows stored, the report has to say 900.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM system_logs WHERE message = '" +
            std::string(kDroppedEntriesText) +
            "' AND json_extract(metadata, '$.dropped') = " + std::to_string(kErrors - written)),
      1);
}

}  // namespace
}  // namespace tovrel::telemetry_stack
