/*
 * Checks the scan's totals on their own, without files or a database: counters that stop at their
 * maximum when added up, the cut of the slow folder list, and the words for the phases.
 */
#include "actors/monitoring/discovery/scanner.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tovrel::actors::monitoring::discovery {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();

TEST(ScanStats, SkippedFilesAndMergesSaturate) {
  ScanStats a;
  a.files_rejected = kMax - 1;
  a.files_in_server = 1;
  a.files_failed = 1;
  // kMax - 1 + 1 + 1 would wrap round to 0, so the sum has to stop at kMax.
  EXPECT_EQ(a.files_skipped(), kMax);

  ScanStats b;
  b.files_found = 3;
  b.files_rejected = 5;
  b.process_file_duration_ms = std::numeric_limits<std::uint64_t>::max();
  a.files_found = kMax - 1;
  a.process_file_duration_ms = 7;
  // Unchecked, files_found would wrap from kMax - 1 + 3 to 1; the 64-bit duration is held at its
  // own maximum in the same way.
  a.merge(b);
  EXPECT_EQ(a.files_found, kMax);
  EXPECT_EQ(a.files_rejected, kMax);
  EXPECT_EQ(a.process_file_duration_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(ScanStats, KeepsTheFiveLongestSlowDirectoriesLongestFirst) {
  ScanStats stats;
  for (std::uint64_t ms : {600, 900, 700, 900, 501, 1200, 800}) {
    stats.slow_directories.push_back({.path = std::to_string(ms), .duration_ms = ms});
  }
  // Index 3 is the later of the two 900s. The new name makes the order of the tie visible: the one
  // added first must stay first. Of the seven entries, 600 and 501 are cut.
  stats.slow_directories[3].path = "second 900";
  stats.sort_and_trim_slow_directories();
  ASSERT_EQ(stats.slow_directories.size(), 5u);
  std::vector<std::string> order;
  for (const auto& d : stats.slow_directories) order.push_back(d.path);
  EXPECT_EQ(order, (std::vector<std::string>{"1200", "900", "second 900", "800", "700"}));
}

TEST(MonitoringPhase, Words) {
  EXPECT_EQ(phase_word(MonitoringPhase::Idle), "idle");
  EXPECT_EQ(phase_word(MonitoringPhase::Syncing), "syncing");
  EXPECT_EQ(phase_word(MonitoringPhase::Scanning), "scanning");
  EXPECT_EQ(phase_word(MonitoringPhase::Watching), "watching");
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
