/*
 * Checks how a failing database write is repeated: how often it runs, how long it waits in
 * between, which error texts earn another try and what is logged. The fixture hands the retry
 * helper a scripted write that counts its runs and a sleep function that only notes the delay, so
 * long waits cost no time. Log events go to a capture layer that is attached before each fixture
 * test and detached after it. The delay formula and the error classifier are tested on their own
 * with tables of inputs.
 */
#include "database/helpers.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

using telemetry::CaptureLayer;
using telemetry::Level;

class WriteRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets every level through, because the retry events are logged at Debug.
    telemetry::set_filter([](Level, std::string_view) { return true; });
    id_ = telemetry::add_layer(capture_);
  }
  void TearDown() override {
    // Detaches by the id that add_layer returned, so later tests do not write into this capture.
    telemetry::remove_layer(id_);
    telemetry::set_filter(nullptr);
  }

  // A write that fails with the given texts in turn, then yields 42.
  auto failing_then_ok(std::vector<std::string> errors) {
    // The write captures this and must not outlive the fixture. The count sits in the fixture so
    // that a test can read it afterwards.
    return [this, errors = std::move(errors)]() -> std::expected<int, std::string> {
      // With two errors, runs 0 and 1 fail and run 2 returns 42.
      const auto n = runs_++;
      if (n < errors.size()) return std::unexpected(errors[n]);
      return 42;
    };
  }

  // Notes each delay in milliseconds, in call order, and returns at once.
  runtime::SleepFn recorder() {
    return [this](std::chrono::milliseconds d) { waits_.push_back(d.count()); };
  }

  // An absent field yields a marker text, so the comparison fails with a readable message and no
  // null pointer is followed.
  std::string text_field(const telemetry::Event& e, std::string_view name) {
    const auto* f = e.find(name);
    return f ? telemetry::value_text(f->value) : "<missing>";
  }

  std::shared_ptr<CaptureLayer> capture_ = std::make_shared<CaptureLayer>();
  std::uint64_t id_ = 0;
  std::size_t runs_ = 0;
  std::vector<std::int64_t> waits_;
};

TEST_F(WriteRetry, LockedTwiceThenSucceeds) {
  auto result = with_write_retry_config(
      "logs.add_log", 5, 25, failing_then_ok({"database is locked", "database is locked"}),
      recorder());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(runs_, 3u);
  // The wait after failure n, counted from 0, is base * 2^n + (n * 17) % 31. For base 25 that
  // gives 25 + 0, then 50 + 17 = 67.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{25, 67}));

  const auto retries =
      capture_->matching("[Database] escrita bloqueada temporariamente; tentando novamente");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[1].level, Level::Debug);
  EXPECT_EQ(retries[1].target, "app::database::helpers");
  EXPECT_EQ(text_field(retries[1], "context"), "logs.add_log");
  // The logged attempt counts from 1, so the second retry says 2 while its delay is the one for n
  // = 1.
  EXPECT_EQ(text_field(retries[1], "attempt"), "2");
  EXPECT_EQ(text_field(retries[1], "max_attempts"), "5");
  EXPECT_EQ(text_field(retries[1], "delay_ms"), "67");
  EXPECT_EQ(text_field(retries[1], "error"), "database is locked");
  const auto done = capture_->matching("[Database] escrita concluída após retry");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(text_field(done[0], "attempts"), "3");
  // Two retries and one completion, and nothing else.
  EXPECT_EQ(capture_->events().size(), 3u);
}

TEST_F(WriteRetry, RunCountsAndResults) {
  struct Case {
    std::string name;
    std::uint32_t attempts;
    std::vector<std::string> errors;
    std::size_t runs;
    std::vector<std::int64_t> waits;
    std::optional<std::string> error;  // none: the value came back
  };
  const std::string pool = "timed out waiting for connection";
  // There is one wait fewer than runs, so five time-outs give four waits. A write's own error
  // comes back unchanged, without the context; only zero attempts produces a text of the helper's
  // own, which starts with it. DATABASE BUSY shows that letter case does not matter.
  const std::vector<Case> cases = {
      {"first attempt succeeds", 5, {}, 1, {}, std::nullopt},
      {"disk full is not retried",
       5,
       {"database or disk is full"},
       1,
       {},
       "database or disk is full"},
      {"constraint failure returned as is",
       5,
       {"UNIQUE constraint failed: uploads.id"},
       1,
       {},
       "UNIQUE constraint failed: uploads.id"},
      {"pool time-out five times", 5, {pool, pool, pool, pool, pool}, 5, {25, 67, 103, 220}, pool},
      {"last attempt's own error",
       3,
       {"database is locked", "SQLITE_BUSY", "database table is locked"},
       3,
       {25, 67},
       "database table is locked"},
      {"single attempt never waits", 1, {"database is locked"}, 1, {}, "database is locked"},
      {"upper-case busy is retried", 5, {"DATABASE BUSY"}, 2, {25}, std::nullopt},
      {"zero attempts never runs", 0, {}, 0, {}, "ctx: escrita falhou após 0 tentativas"},
  };
  for (const auto& c : cases) {
    // The cases share one fixture. With an old count the next write would start past the end of
    // its errors and succeed at once.
    runs_ = 0;
    waits_.clear();
    auto result =
        with_write_retry_config("ctx", c.attempts, 25, failing_then_ok(c.errors), recorder());
    EXPECT_EQ(runs_, c.runs) << c.name;
    EXPECT_EQ(waits_, c.waits) << c.name;
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, 42);
    }
  }
}

TEST_F(WriteRetry, FirstSuccessLogsNothing) {
  // The preset stands in for the separate context, attempts and base arguments. The completion
  // message belongs to writes that needed a retry, so a clean first run must stay silent.
  auto result = with_write_retry_config(kLogsAddLog, failing_then_ok({}), recorder());
  ASSERT_TRUE(result);
  EXPECT_TRUE(capture_->events().empty());
}

TEST_F(WriteRetry, TerminalStatusWritesWaitUpToNineteenSeconds) {
  // Twenty texts are more than the nine runs need, so the index stays in range.
  const std::vector<std::string> locked(20, "database is locked");
  // This write yields no value, which also covers the helper's use with std::expected<void>.
  std::expected<void, std::string> result = with_write_retry_config(
      kQueueUpdateStatusTerminal,
      [&]() -> std::expected<void, std::string> { return std::unexpected(locked[runs_++]); },
      recorder());
  EXPECT_FALSE(result);
  EXPECT_EQ(runs_, 9u);
  // Base 75 with the same formula: the last wait is 75 * 128 + (7 * 17) % 31 = 9600 + 26. Nine
  // runs leave eight waits.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{75, 167, 303, 620, 1206, 2423, 4809, 9626}));
  EXPECT_EQ(std::accumulate(waits_.begin(), waits_.end(), std::int64_t{0}), 19229);
}

TEST(WriteRetryDelay, GrowsAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base;
    std::uint32_t n;
    std::uint64_t expected;
  };
  // Results that do not fit 64 bits stop at the maximum and must not wrap round to a short wait. A
  // base of 0 still gives the added part, 85 % 31 = 23. The row {1, 63} just fits, while kMax - 10
  // doubled does not.
  const std::vector<Case> cases = {
      {25, 0, 25},
      {25, 1, 67},
      {25, 2, 103},
      {25, 3, 220},
      {75, 7, 9626},
      {0, 5, (5 * 17) % 31},
      {1, 63, (std::uint64_t{1} << 63) + (63 * 17) % 31},
      {2, 63, kMax},  // product overflows
      {1, 64, kMax},  // power overflows
      {kMax, 0, kMax},
      {kMax - 10, 1, kMax},
      {kMax - 10, 0, kMax - 10},
      {kMax - 5, 4000000000u, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_retry_delay_ms(c.base, c.n), c.expected) << c.base << " " << c.n;
  }
}

TEST(WriteRetryTest, RetryableErrors) {
  // Texts about waiting for a pool connection count as retryable, like SQLite's busy and locked
  // ones. Constraint and missing-table errors do not, and neither does an empty text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"database or disk is full", false},
      {"database is locked; database or disk is full", false},  // disk full wins
      {"database is locked", true},
      {"timed out waiting for connection", true},
      {"connection pool exhausted", true},
      {"SQLITE_BUSY: busy", true},
      {"SQLITE_LOCKED", true},
      {"database table is locked", true},
      {"UNIQUE constraint failed: uploads.id", false},
      {"no such table: uploads", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_retryable_write_error(text), expected) << text;
  }
}

TEST_F(WriteRetry, SqlErrorTextAndLevel) {
  // The returned text is the context, a colon and SQLite's message, and the same text is logged as
  // the error field.
  auto text = handle_sql_error(SqlError{5, 5, "database is locked"}, "queue.mark_upload_completed",
                               nlohmann::json{{"upload_id", "u1"}});
  EXPECT_EQ(text, "queue.mark_upload_completed: database is locked");
  auto transient = capture_->matching("[Database] - erro SQL transitório (retry cuida)");
  ASSERT_EQ(transient.size(), 1u);
  EXPECT_EQ(transient[0].level, Level::Warn);
  EXPECT_EQ(text_field(transient[0], "error"), text);
  EXPECT_EQ(text_field(transient[0], "context"), "queue.mark_upload_completed");
  // A transient error carries its JSON under metadata, a lasting one under meta, so a log search
  // needs both names.
  EXPECT_NE(transient[0].find("metadata"), nullptr);
  // Emptied so that the count below covers the next call alone.
  capture_->clear();

  text = handle_sql_error(SqlError{19, 2067, "UNIQUE constraint failed: uploads.id"}, "ctx",
                          nlohmann::json{{"upload_id", "u1"}});
  EXPECT_EQ(text, "ctx: UNIQUE constraint failed: uploads.id");
  auto events = capture_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].message, "[Database] - erro SQL");
  EXPECT_EQ(text_field(events[0], "meta"), R"({"upload_id":"u1"})");
  capture_->clear();

  handle_sql_error(SqlError{1, 1, "no such table: x"}, "ctx");
  events = capture_->events();
  ASSERT_EQ(events.size(), 1u);
  // Without JSON the field is left out, not written empty.
  EXPECT_EQ(events[0].find("meta"), nullptr);
}

}  // namespace
}  // namespace tovrel::database
