#include "runtime/tick_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

// Runs a loop over made-up instants: each run takes `run_length`; the loop waits for the next
// tick when none is due. Answers the start of every run, in seconds after `start`.
std::vector<double> run_starts(MissedTicks mode, std::chrono::milliseconds run_length,
                               std::chrono::seconds until, std::chrono::seconds first_run_length,
                               std::chrono::seconds db_wait = 0s, bool collapse = false) {
  const auto start = Clock::time_point{} + 1000h;
  TickSchedule schedule(start, 15s, mode);
  auto now = start + db_wait;
  if (collapse) schedule.collapse_missed(now);
  std::vector<double> out;
  while (now < start + until) {
    if (!schedule.take_if_due(now)) {
      now = schedule.next_due();
      continue;
    }
    out.push_back(std::chrono::duration<double>(now - start).count());
    now += out.size() == 1 ? std::chrono::duration_cast<Clock::duration>(first_run_length)
                           : std::chrono::duration_cast<Clock::duration>(run_length);
  }
  return out;
}

TEST(TickSchedule, WhenRunsStart) {
  struct Case {
    std::string name;
    std::vector<double> got;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"first tick at once, then every period",
       run_starts(MissedTicks::Burst, 0ms, 50s, 0s),
       {0, 15, 30, 45}},
      // A 40 s run: the ticks of 15 s and 30 s follow at once, then the schedule is back.
      {"a long run bursts", run_starts(MissedTicks::Burst, 0ms, 50s, 40s), {0, 40, 40, 45}},
      // Skip: one late tick at once, the others dropped, the phase kept.
      {"a long run skipped", run_starts(MissedTicks::Skip, 0ms, 50s, 40s), {0, 40, 45}},
      // Ticks missed while the database was not open count once.
      {"database wait collapses",
       run_starts(MissedTicks::Burst, 0ms, 100s, 0s, 70s, true),
       {70, 85}},
      {"without the collapse they burst",
       run_starts(MissedTicks::Burst, 0ms, 80s, 0s, 70s),
       {70, 70, 70, 70, 70, 75}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TickSchedule, NotDueBeforeItsTime) {
  const auto t0 = Clock::time_point{} + 10h;
  TickSchedule s(t0, 15s, MissedTicks::Burst);
  EXPECT_FALSE(s.take_if_due(t0 - 1ms));
  EXPECT_TRUE(s.take_if_due(t0));
  EXPECT_FALSE(s.take_if_due(t0 + 14s));
  EXPECT_EQ(s.next_due(), t0 + 15s);
  s.collapse_missed(t0 + 1s);  // nothing was missed: the schedule stays
  EXPECT_EQ(s.next_due(), t0 + 15s);
}

}  // namespace
}  // namespace tovrel::runtime
