/*
 * Checks how target_workers turns an amount of work into a number of workers, step by step through
 * its table, without a pool or threads.
 */
#include "actors/upload/pool_actor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tovrel::actors::upload {
namespace {

TEST(PoolSizing, WorkersFollowTheTableWithinTwoAndOneHundred) {
  struct Case {
    std::uint64_t work;
    std::size_t workers;
  };
  // The rows come in pairs around each step, whose upper bound is inclusive: 5 still gives 2
  // workers and 6 gives 3. The last row, the largest 64-bit value, must stay at 100.
  for (const Case c : {Case{0, 2},
                       Case{5, 2},
                       Case{6, 3},
                       Case{20, 3},
                       Case{21, 5},
                       Case{50, 5},
                       Case{51, 10},
                       Case{100, 10},
                       Case{101, 15},
                       Case{200, 15},
                       Case{201, 20},
                       Case{400, 20},
                       Case{401, 30},
                       Case{600, 30},
                       Case{601, 40},
                       Case{1000, 40},
                       Case{1001, 60},
                       Case{2000, 60},
                       Case{2001, 80},
                       Case{5000, 80},
                       Case{5001, 100},
                       Case{1000000, 100},
                       Case{std::numeric_limits<std::uint64_t>::max(), 100}}) {
    EXPECT_EQ(target_workers(c.work), c.workers) << c.work;
  }
}

}  // namespace
}  // namespace tovrel::actors::upload
