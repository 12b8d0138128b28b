/*
 * Checks the rule for when a file may be taken: no writer, an unchanged stamp over the whole
 * window and, where writers cannot be detected, a confirmation from outside. FileSettling
 * remembers earlier looks, so the tests feed it looks in time order and pass the time in instead
 * of sleeping.
 */
#include "actors/monitoring/discovery/readiness.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrel::actors::monitoring::discovery {
namespace {

using namespace std::chrono_literals;
using platform::Writers;

// One value sets both times, so a rewrite of the same size is played by changing mtime alone.
platform::FileStamp stamp(std::uint64_t size, std::int64_t mtime = 1) {
  platform::FileStamp s;
  s.type = platform::EntryType::file;
  s.size = size;
  s.mtime_ns = mtime;
  s.ctime_ns = mtime;
  return s;
}

// Successive looks at one file, 100 ms apart, with a settle window of 200 ms.
struct Look {
  platform::FileStamp stamp;
  Writers writers;
  // Matters where the writers are unknown: without it such a file stays unready even after the
  // window has passed.
  bool confirmed;
  bool ready;
};

// The first look starts the window, so with looks at 0, 100 and 200 ms the third is the first that
// can be ready. In the writer case the close is seen at 400 ms, which starts the window again and
// makes the look at 600 ms the ready one.
TEST(FileSettling, ReadyOnlyWithoutWritersAfterTheWindowUnchanged) {
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const std::vector<Case> cases = {
      {"a closed file settles",
       {{stamp(10), Writers::none, false, false},
        {stamp(10), Writers::none, false, false},
        {stamp(10), Writers::none, false, true}}},
      {"a writer that pauses keeps it waiting, its close restarts the window",
       {{stamp(10), Writers::writing, false, false},
        {stamp(10), Writers::writing, false, false},
        {stamp(10), Writers::writing, false, false},
        {stamp(10), Writers::writing, false, false},
        {stamp(20), Writers::none, false, false},
        {stamp(20), Writers::none, false, false},
        {stamp(20), Writers::none, false, true}}},
      {"a same-size rewrite restarts the window",
       {{stamp(10, 1), Writers::none, false, false},
        {stamp(10, 1), Writers::none, false, false},
        {stamp(10, 2), Writers::none, false, false},
        {stamp(10, 2), Writers::none, false, false},
        {stamp(10, 2), Writers::none, false, true}}},
      {"without a probe a close or a scan must confirm",
       {{stamp(10), Writers::unknown, false, false},
        {stamp(10), Writers::unknown, false, false},
        {stamp(10), Writers::unknown, false, false},
        {stamp(10), Writers::unknown, false, false},
        {stamp(10), Writers::unknown, true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no window carries over from the one before.
    FileSettling settling;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const auto& look = c.looks[i];
      EXPECT_EQ(settling.observe(look.stamp, look.writers, look.confirmed, now, 200ms), look.ready)
          << "look " << i;
      now += 100ms;
    }
  }
}

// With no window to wait out, the first look without a writer is enough, even at the same instant
// as the look before. A writer still holds the file back, confirmed or not.
TEST(FileSettling, AZeroWindowTakesAFileWithoutWritersAtOnce) {
  FileSettling settling;
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FALSE(settling.observe(stamp(10), Writers::writing, true, now, 0ms));
  EXPECT_TRUE(settling.observe(stamp(10), Writers::none, false, now, 0ms));
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
