// Connections refused for their uid cost the log at most one line a minute: the first of each
// uid is told, the rest counted into the next line.
#include <gtest/gtest.h>

#include "main/single_instance.hpp"

namespace tovrel::main {
namespace {

using namespace std::chrono_literals;
using Line = RefusedPeerLog::Line;

TEST(RefusedPeerLog, FirstOfEachUidThenCountedAtMostOneLineAMinute) {
  struct Step {
    std::chrono::milliseconds at;
    uid_t uid;
    std::optional<Line> line;
  };
  const std::vector<Step> steps = {
      {0ms, 65534, Line{true, 65534, 1}},
      {1ms, 65534, std::nullopt},
      {2ms, 1001, std::nullopt},  // a new uid within the minute waits for the next line
      {59'999ms, 65534, std::nullopt},
      {60'000ms, 65534, Line{false, 65534, 4}},
      {60'500ms, 1001, std::nullopt},
      {120'000ms, 1001, Line{true, 1001, 2}},
      {200'000ms, 1002, Line{true, 1002, 1}},
  };
  RefusedPeerLog log;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    const auto line = log.refuse(step.uid, start + step.at);
    ASSERT_EQ(line.has_value(), step.line.has_value());
    if (!line) continue;
    EXPECT_EQ(line->first_of_key, step.line->first_of_key);
    EXPECT_EQ(line->key, step.line->key);
    EXPECT_EQ(line->refused, step.line->refused);
  }

  // A flood: 100,000 refusals within a minute make one line.
  RefusedPeerLog flood;
  int lines = 0;
  for (int i = 0; i < 100'000; ++i)
    lines += flood.refuse(65534, start + std::chrono::microseconds(i * 500)).has_value();
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace tovrel::main
