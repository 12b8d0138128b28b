/*
 * Checks the upload totals and throughput that MetricsActor derives from completed uploads, first
 * by calling it directly under a hand-moved clock, then through its channel on a thread of its
 * own.
 */
#include "actors/upload/metrics_actor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tovrel::actors::upload {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(MetricsActor, ThroughputIsMebibytesPerWholeSecondSinceTheStart) {
  struct Case {
    std::chrono::milliseconds since_start;
    double throughput;
  };
  // Three uploads make 3 MiB. 3999 ms counts as 3 whole seconds, giving 1.0, and 6000 ms gives
  // 0.5; under one second the result is 0. The 5 ms durations play no part.
  for (const Case c : {Case{0ms, 0.0}, Case{999ms, 0.0}, Case{3000ms, 1.0}, Case{3999ms, 1.0},
                       Case{6000ms, 0.5}}) {
    TimePoint now(100s);
    const TimePoint start = now;
    MetricsActor actor(runtime::Channel<MetricsMessage>::create(), start, [&] { return now; });
    for (int i = 0; i < 3; ++i) actor.handle(UploadCompleted{.bytes = 1048576, .duration_ms = 5});
    now += c.since_start;
    const UploadStats stats = actor.stats();
    EXPECT_EQ(stats.total_uploads, 3u);
    EXPECT_EQ(stats.total_bytes, 3145728u);
    EXPECT_DOUBLE_EQ(stats.throughput_mbps, c.throughput) << c.since_start.count();
  }
}

TEST(MetricsActor, AnswersOverItsChannelInArrivalOrderAndEndsWhenClosed) {
  auto channel = runtime::Channel<MetricsMessage>::create();
  const TimePoint start(0s);
  // The clock stands 2 s after the start, so 2 MiB gives 1.0.
  std::jthread runner([&] { MetricsActor(channel, start, [] { return TimePoint(2s); }).run(); });
  channel->send(UploadCompleted{.bytes = 2097152, .duration_ms = 1});
  auto [reply, answer] = runtime::oneshot<UploadStats>();
  channel->send(GetStats{.reply = std::move(reply)});
  auto stats = answer.recv_for(5s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_uploads, 1u);
  EXPECT_DOUBLE_EQ(stats->throughput_mbps, 1.0);
  {
    // A requester that stopped waiting costs nothing.
    auto [late, gone] = runtime::oneshot<UploadStats>();
    { auto dropped = std::move(gone); }
    channel->send(GetStats{.reply = std::move(late)});
  }
  // Closing must come before the join, since it is what makes run() return.
  channel->close();
  runner.join();
}

}  // namespace
}  // namespace tovrel::actors::upload
