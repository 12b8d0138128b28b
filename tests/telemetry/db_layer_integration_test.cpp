/*
 * Runs the database log layer against a real SQLite file and reads the stored rows back. Events go
 * in through `on_event` or the global logging calls, a writer thread takes them from a bounded
 * channel and asks `get_pool` where to store them, and `wait_rows` polls until they appear. By
 * swapping `get_pool`, the tests make the database absent or slow at a chosen moment.
 */
#include "telemetry/db_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "database/schema.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::telemetry {
namespace {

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
    // A single page of 500 is far more than these tests write, so no paging is needed.
    all.per_page = 500;
    auto r = repo::query_system_logs_paginated(pool, all);
    EXPECT_TRUE(r.has_value());
    return r ? r->items : std::vector<repo::LogRecord>{};
  }

  // The writer is asynchronous: wait a bounded time for `count` rows.
  std::vector<repo::LogRecord> wait_rows(std::size_t count) {
    const auto deadline = steady_clock::now() + seconds(5);
    auto found = rows();
    while (found.size() < count && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(2));
      found = rows();
    }
    // On a timeout the rows found so far are returned, so callers check the size themselves before
    // indexing.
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
  auto layer = DbLogLayer::create({.get_pool = [this] { return std::expected<PoolHandle, std::string>(pool); }});
  // Sent first, so that an info row stored by mistake would show up in the checks below.
  layer->on_event(event(Level::Info, "info"));
  layer->on_event(event(Level::Warn, "[Worker] aviso"));
  layer->on_event(event(Level::Error, "[Worker] erro"));
  const auto found = wait_rows(2);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& r : found) {
    // Stored levels are numbers: 2 is Warn and 3 is Error.
    EXPECT_TRUE(r.level == 2 || r.level == 3);
    EXPECT_EQ(r.context_service, std::nullopt);
    ASSERT_TRUE(r.metadata.has_value());
    // The event carried just `upload_id` and `retries`; the layer adds `target` and `category`,
    // and `retries` stays a JSON number.
    EXPECT_EQ(*r.metadata,
              R"({"category":"upload","retries":1,"target":"upload.worker","upload_id":"u-1"})");
  }
}

TEST_F(DbLayer, EntriesTakenWithoutPoolAreLostForGood) {
  std::atomic<bool> logged_in{false};
  std::atomic<int> asked{0};
  auto layer = DbLogLayer::create({.get_pool = [&]() -> std::expected<PoolHandle, std::string> {
    ++asked;
    if (!logged_in) return std::unexpected(std::string(database::NOT_INITIALIZED_TEXT));
    return pool;
  }});
  layer->on_event(event(Level::Error, "antes do login"));
  layer->on_event(event(Level::Warn, "também antes"));
  const auto deadline = steady_clock::now() + seconds(5);
  while (asked < 2 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // Both early entries must have asked for a pool before the flag flips; one taken later would
  // find the pool and be stored as well.
  ASSERT_EQ(asked.load(), 2);
  logged_in = true;
  layer->on_event(event(Level::Warn, "depois do login"));
  const auto found = wait_rows(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].message, "depois do login");
}

TEST_F(DbLayer, ErrorWhileHoldingAWriteTransactionDoesNotStall) {
  // This layer is created without a `get_pool`, so the fixture's pool is published process-wide
  // for it.
  database::set_global_pool(pool);
  auto layer = DbLogLayer::create();
  const auto id = add_layer(layer);
  {
    auto conn = pool->get();
    ASSERT_TRUE(conn.has_value());
    // Immediate takes SQLite's single write lock at once, so the log writer cannot insert before
    // the commit below.
    auto tx = conn->get().transaction(database::TxMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->get().execute("INSERT INTO preferences (key, value) VALUES ('k', 'v')").has_value());
    const auto start = steady_clock::now();
    error("app::database::helpers", "[Database] - erro SQL dentro da transação", {{"error", "x"}});
    // A logging call that waited for its row would wait for a transaction that this same thread
    // has yet to commit.
    EXPECT_LT(steady_clock::now() - start, milliseconds(500));
    ASSERT_TRUE(tx->commit().has_value());
  }
  remove_layer(id);
  const auto found = wait_rows(1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, 3);
  EXPECT_EQ(found[0].message, "[Database] - erro SQL dentro da transação");
  database::set_global_pool(nullptr);
}

TEST_F(DbLayer, FullChannelMakesTheLoggerWait) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // `opened` is a shared future copied into the callback: it blocks until the gate is set, and
  // later calls return at once.
  auto layer = DbLogLayer::create({.capacity = 2, .get_pool = [&, opened] {
    opened.wait();  // a slow database
    return std::expected<PoolHandle, std::string>(pool);
  }});
  layer->on_event(event(Level::Warn, "1"));  // taken by the writer, which then waits
  const auto deadline = steady_clock::now() + seconds(5);
  std::atomic<int> sent{1};
  std::thread producer([&] {
    for (int i = 2; i <= 4; ++i) {
      layer->on_event(event(Level::Warn, std::to_string(i)));
      ++sent;
    }
  });
  // Entries 2 and 3 fill the channel; entry 4 must wait.
  while (sent < 3 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // Gives the fourth call time to return if it wrongly did not wait.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sent.load(), 3);
  // The gate must open before the join, since the producer is still blocked on entry 4.
  gate.set_value();
  producer.join();
  EXPECT_EQ(sent.load(), 4);
  EXPECT_EQ(wait_rows(4).size(), 4u);
}

}  // namespace
}  // namespace tovrel::telemetry
