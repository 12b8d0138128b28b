/*
 * Checks how processor and memory figures are worked out from the text of the kernel's proc files.
 * The parsers are fed fixed text first, then a sampler is driven with scripted readings, and
 * finally it runs on the real files. Processor usage comes from the difference between two
 * readings, so a single one yields zero.
 */
#include "platform/host_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::platform {
namespace {

TEST(HostStats, ProcStatRowsGiveTotalAndIdleTicks) {
  const auto cpus = parse_proc_stat(
      "cpu  10 10 10 10 10 10 10 10 10 10\n"
      "cpu0 1 2 3 4 5 6 7 8 100 100\n"  // guest columns are already in user and nice
      "cpu1 1 2 3 4\n"                  // old kernels: four counters
      "cpu2 1 2 3\n"                    // short row
      "cpuX 1 2 3 4\n"
      "intr 1 2 3 4 5\n"
      "cpu3 7 0 0 3");  // last line without its line break
  ASSERT_EQ(cpus.size(), 3u);
  // The first eight counters add up to 36, leaving out the two guest columns; idle is the fourth
  // plus the fifth, 4 + 5 = 9.
  EXPECT_EQ(cpus[0].total, 36u);
  EXPECT_EQ(cpus[0].idle, 9u);
  EXPECT_EQ(cpus[1].total, 10u);
  EXPECT_EQ(cpus[1].idle, 4u);
  // This is the cpu3 row: rejected rows leave no gap, so positions need not match processor
  // numbers.
  EXPECT_EQ(cpus[2].total, 10u);
  EXPECT_EQ(cpus[2].idle, 3u);
}

TEST(HostStats, MeminfoNeedsTotalAndAvailable) {
  struct Case {
    std::string text;
    std::optional<MemoryFigures> expected;
  };
  // Used is total minus available, in bytes: (16 - 10) * 1024 = 6144. Available above total gives
  // 0 instead of wrapping round, and MemFree does not replace a missing MemAvailable.
  const std::vector<Case> cases = {
      {"MemTotal: 16 kB\nMemFree: 1 kB\nMemAvailable: 10 kB\n", MemoryFigures{16384, 6144}},
      {"MemTotal: 16 kB\nMemAvailable: 20 kB\n", MemoryFigures{16384, 0}},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", MemoryFigures{0, 0}},
      {"MemTotal: 16 kB\nMemFree: 10 kB\n", std::nullopt},
      {"MemAvailable: 10 kB\n", std::nullopt},
      {"MemTotal: lots\nMemAvailable: 10 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_meminfo(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->total_bytes, c.expected->total_bytes) << c.text;
      EXPECT_EQ(got->used_bytes, c.expected->used_bytes) << c.text;
    }
  }
}

TEST(HostStats, SamplerMeasuresEachProcessorAgainstItsPreviousReading) {
  std::vector<std::optional<std::string>> stats = {
      "cpu0 100 0 0 100\ncpu1 50 0 0 50\n",
      "cpu0 150 0 0 150\ncpu1 50 0 0 50\n",                // cpu1 did not move
      "cpu0 150 0 0 250\ncpu1 60 0 0 50\ncpu2 5 0 0 5\n",  // a processor appears
      "cpu0 10 0 0 10\ncpu1 60 0 0 50\n",                  // counters went back
      std::nullopt,                                        // unreadable
  };
  std::size_t next = 0;
  // Each refresh must read the first source just once, as at() throws past the fifth text. The
  // second source yields nothing, so the memory total stays 0.
  HostSampler sampler({[&] { return stats.at(next++); }, [] { return std::nullopt; }});
  // In the second reading cpu0 gains 100 ticks, 50 of them idle: 50 percent. In the third cpu1
  // gains 10, none idle: 100 percent.
  const std::vector<std::vector<float>> expected = {
      {0.0f, 0.0f}, {50.0f, 0.0f}, {0.0f, 100.0f, 0.0f}, {0.0f, 0.0f}, {}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    sampler.refresh();
    EXPECT_EQ(sampler.cpu_usage(), expected[i]) << "reading " << i;
    EXPECT_EQ(sampler.memory().total_bytes, 0u);
  }
}

TEST(HostStats, RealFilesAreReadable) {
  HostSampler sampler;
  sampler.refresh();
  sampler.refresh();
  EXPECT_FALSE(sampler.cpu_usage().empty());
  EXPECT_GT(sampler.memory().total_bytes, 0u);
  for (const float usage : sampler.cpu_usage()) {
    EXPECT_GE(usage, 0.0f);
    EXPECT_LE(usage, 100.0f);
  }
}

}  // namespace
}  // namespace tovrel::platform
