/*
 * Checks how processor and memory load become whole numbers in hundredths of a percent, first in
 * the two conversion functions and then through update_system_metrics fed with canned texts. The
 * results land in the process-wide CPU_USAGE and RAM_USAGE, so the zero check holds only while
 * nothing has sampled.
 */
#include "modules/system/metrics.hpp"
#include "support/modules/system_slots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tovrel::modules::system {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Runs first in its own process under CTest: nothing has sampled yet.
TEST(SystemMetrics, ReadZeroBeforeTheFirstSample) {
  EXPECT_EQ(CPU_USAGE.load(), 0u);
  EXPECT_EQ(RAM_USAGE.load(), 0u);
}

TEST(SystemMetrics, ProcessorMeanInHundredthsOfAPercent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> per_processor;
    std::uint64_t expected;
  };
  // 25 and 50 average 37.5 percent, stored as 3750. An empty list, a NaN among the values and a
  // negative mean all give 0.
  const std::vector<Case> cases = {
      {{37.5f}, 3750},   {{25.0f, 50.0f}, 3750}, {{100.0f, 100.0f}, 10000}, {{}, 0},
      {{nan, 10.0f}, 0}, {{-5.0f}, 0},           {{33.3333f}, 3333},  // truncated, not rounded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpu_usage_value(c.per_processor), c.expected)
        << ::testing::PrintToString(c.per_processor);
  }
}

TEST(SystemMetrics, MemoryShareInHundredthsOfAPercent) {
  // 6 of 16 is 0.375, hence 3750. A total of zero answers 0 instead of dividing by it.
  EXPECT_EQ(ram_usage_value(6 * kGiB, 16 * kGiB), 3750u);
  EXPECT_EQ(ram_usage_value(16 * kGiB, 16 * kGiB), 10000u);
  EXPECT_EQ(ram_usage_value(1, 3), 3333u);
  EXPECT_EQ(ram_usage_value(5, 0), 0u);
}

// Two canned readings of two processors: 3 of 8 ticks busy on each between them.
TEST(SystemMetrics, SampleStoresLoadMeasuredAgainstThePreviousCall) {
  // cpu1 moves by 2 user, 1 system, 4 idle and 1 iowait ticks, so it is 3 of 8 busy only if iowait
  // counts as not busy.
  std::vector<std::string> stats = {
      "cpu  200 0 200 1600 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n"
      "cpu1 100 0 100 800 0 0 0 0 0 0\n",
      "cpu  206 0 200 1610 0 0 0 0 0 0\ncpu0 103 0 100 805 0 0 0 0 0 0\n"
      "cpu1 102 0 101 804 1 0 0 0 0 0\n"};
  std::size_t next = 0;
  // Total less MemAvailable is 6291456 kB, 37.5 percent; using MemFree would give almost 100.
  const std::string meminfo =
      "MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:   10485760 kB\n";
  // stats.at() throws past the second text, so each update may read the processor text only once.
  set_host_stats_source({[&]() -> std::optional<std::string> { return stats.at(next++); },
                         [&]() -> std::optional<std::string> { return meminfo; }});

  update_system_metrics();
  EXPECT_EQ(CPU_USAGE.load(), 0u);  // nothing to measure against yet
  EXPECT_EQ(RAM_USAGE.load(), 3750u);

  update_system_metrics();
  EXPECT_EQ(CPU_USAGE.load(), 3750u);
  EXPECT_EQ(RAM_USAGE.load(), 3750u);
  // The canned source refers to locals of this test and must not outlive it.
  set_host_stats_source(platform::proc_files());
}

}  // namespace
}  // namespace tovrel::modules::system
