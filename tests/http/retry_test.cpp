/*
 * Drives retry_with_backoff with scripted failures and replaced sleep and random functions, so the
 * tests wait for nothing and the delays are exact. A Recorder installs the replacements through a
 * guard that must live until the call returns, and a Script plays the operation being retried. The
 * tests then compare the result with the number of calls, the recorded waits and the log events.
 */
#include "http/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tovrel::http {
namespace {

using std::chrono::milliseconds;

// Records every wait and answers the random draw with a chosen fraction of its bound.
struct Recorder {
  std::vector<milliseconds> waits;
  // The exclusive upper limits passed to the random function, which show how the jitter range
  // grows with each retry.
  std::vector<std::uint64_t> bounds;
  // Makes the sleep return false, which the retry loop takes as a stop request.
  bool stop_on_sleep = false;
  double fraction = 0.0;  // 1.0 stands for the largest value below the bound

  // The lambdas keep a pointer to this Recorder, so it must outlive the returned guard. The tests
  // get this by declaring the Recorder first, since locals are destroyed in reverse order.
  ScopedRetryDeps install() {
    return ScopedRetryDeps(RetryDeps{[this](std::stop_token, milliseconds d) {
                                       waits.push_back(d);
                                       return !stop_on_sleep;
                                     },
                                     [this](std::uint64_t bound) {
                                       bounds.push_back(bound);
                                       const auto v = static_cast<std::uint64_t>(
                                           fraction * static_cast<double>(bound));
                                       // A fraction of 1.0 would yield the bound itself, which a
                                       // real draw never returns, so it is lowered by one: 500
                                       // becomes 499.
                                       return v >= bound ? bound - 1 : v;
                                     }});
  }
};

// Fails with the listed errors in turn, then succeeds with the attempt count.
struct Script {
  std::vector<std::string> errors;
  int calls = 0;
  // The returned value is the number of the successful attempt: with two errors listed, the third
  // call returns 3.
  std::expected<int, std::string> operator()() {
    const int index = calls++;
    if (index < static_cast<int>(errors.size())) return std::unexpected(errors[index]);
    return index + 1;
  }
};

TEST(Retry, FirstSuccessReturnsAtOnceWithoutLogs) {
  test::LogCapture logs;
  Recorder rec;
  auto guard = rec.install();
  Script op;
  // std::ref keeps the calls counted on this object; a copy would leave op.calls at zero for the
  // tests that read it.
  auto r = retry_with_backoff(std::ref(op), 3, "create_folder");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_TRUE(logs->events().empty());
}

// Three retries mean four attempts, so e4 is the error reported and e5 is never reached. Each wait
// is a doubling base plus the largest jitter: 1000 + 499, 2000 + 999 and 4000 + 1999.
TEST(Retry, SpentRetriesWrapTheLastErrorAfterFourAttempts) {
  test::LogCapture logs;
  Recorder rec;
  rec.fraction = 1.0;
  auto guard = rec.install();
  Script op{{"e1", "e2", "e3", "e4", "e5"}};
  auto r = retry_with_backoff(std::ref(op), 3, "get_photo_folders");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed after 3 retries (get_photo_folders): e4");
  EXPECT_EQ(op.calls, 4);
  // The jitter stays below half of the base, even at its largest draw.
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(1499), milliseconds(2999),
                                                  milliseconds(5999)}));
  EXPECT_EQ(rec.bounds, (std::vector<std::uint64_t>{500, 1000, 2000}));

  // One event is logged per wait, carrying the error that caused it. The last wait is raised to
  // Warn, and e4 gets no event because nothing follows it.
  const auto events = logs->events();
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::pair<telemetry::Level, std::string>> expected = {
      {telemetry::Level::Debug, "Retry after transient error: e1"},
      {telemetry::Level::Debug, "Retry after transient error: e2"},
      {telemetry::Level::Warn, "Final retry: e3"}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, expected[i].first);
    EXPECT_EQ(events[i].message, expected[i].second);
    EXPECT_EQ(events[i].target, "app::http::retry");
    // Stops the test before the next line would dereference a null field.
    ASSERT_NE(events[i].find("operation"), nullptr);
    EXPECT_EQ(telemetry::value_text(events[i].find("operation")->value), "get_photo_folders");
    EXPECT_EQ(telemetry::value_text(events[i].find("retry")->value), std::to_string(i + 1));
    EXPECT_EQ(telemetry::value_text(events[i].find("max")->value), "3");
    EXPECT_EQ(telemetry::value_text(events[i].find("delay_ms")->value),
              std::to_string(rec.waits[i].count()));
  }
}

// With the default fraction of 0.0 the waits are the bare bases. Without an operation name, both
// the parentheses in the error and the log field disappear.
TEST(Retry, SmallestJitterAndNoName) {
  test::LogCapture logs;
  Recorder rec;
  auto guard = rec.install();
  Script op{{"a", "b", "c"}};
  auto r = retry_with_backoff(std::ref(op), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed after 2 retries: c");
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  for (const auto& e : logs->events()) EXPECT_EQ(e.find("operation"), nullptr) << e.message;
  ASSERT_EQ(logs->events().size(), 2u);
  EXPECT_EQ(logs->events()[1].message, "Final retry: b");
}

// Zero retries still allows one attempt, and its error is wrapped like any other exhausted run,
// without a wait or a log line.
TEST(Retry, ZeroRetriesWrapsTheFirstTransientError) {
  test::LogCapture logs;
  Recorder rec;
  auto guard = rec.install();
  Script op{{"HTTP 503 Service Unavailable: x"}};
  auto r = retry_with_backoff(std::ref(op), 0, "init_collection");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed after 0 retries (init_collection): HTTP 503 Service Unavailable: x");
  EXPECT_EQ(op.calls, 1);
  EXPECT_TRUE(rec.waits.empty());
  EXPECT_TRUE(logs->events().empty());
}

// Two transient errors come first, to show that the check applies to every attempt and not just
// the first. The third error ends the call as it stands, without the "Failed after" prefix,
// although one retry is left.
TEST(Retry, NonRetryableErrorsEndTheCallUnwrapped) {
  for (const std::string error :
       {"TargetNotFound", "AccessDenied", "HTTP 404 Not Found: {}", "HTTP 401 Unauthorized: x"}) {
    test::LogCapture logs;
    Recorder rec;
    auto guard = rec.install();
    Script op{{"timed out: one", "connection error: two", error}};
    auto r = retry_with_backoff(std::ref(op), 3, "find_folder_by_name");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(op.calls, 3);
    EXPECT_EQ(rec.waits.size(), 2u);
    const auto lines =
        logs->matching("[Retry] Erro não-recuperável detectado - aborting sem retry");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, telemetry::Level::Info);
    EXPECT_EQ(telemetry::value_text(lines[0].find("error")->value), error);
    EXPECT_EQ(telemetry::value_text(lines[0].find("operation")->value), "find_folder_by_name");
  }
}

// An interrupted wait prevents the second attempt, and the error already at hand comes back
// without the "Failed after" prefix.
TEST(Retry, StopDuringTheWaitReturnsTheLastError) {
  Recorder rec;
  rec.stop_on_sleep = true;
  auto guard = rec.install();
  Script op{{"timed out: a", "timed out: b"}};
  auto r = retry_with_backoff(std::ref(op), 3, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out: a");
  EXPECT_EQ(op.calls, 1);
}

TEST(Retry, SucceedsAfterTransientFailuresWithItsValue) {
  Recorder rec;
  auto guard = rec.install();
  Script op{{"x", "y"}};
  auto r = retry_with_backoff(std::ref(op), 3, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

// Uses the real random source, not a Recorder. The bound is exclusive, so a bound of 1 leaves 0 as
// the only possible draw.
TEST(Retry, DefaultRandomStaysWithinItsBound) {
  const auto deps = default_retry_deps();
  for (int i = 0; i < 1000; ++i) EXPECT_LT(deps.random(500), 500u);
  EXPECT_EQ(deps.random(1), 0u);
}

}  // namespace
}  // namespace tovrel::http
