/*
 * Checks locks taken by string key, where each guard stands for one hold and the owning thread may
 * lock its key again. A key becomes free for other threads when the last guard on it goes, and its
 * entry goes too, which the checks for size 0 confirm.
 */
#include "runtime/keyed_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLocks, OwnerReentersAndEntriesGoAway) {
  KeyedLocks locks;
  {
    auto outer = locks.lock("t:p:m");
    auto inner = locks.lock("t:p:m");  // would deadlock with a plain mutex
    auto other = locks.lock("t:p:n");
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, OtherThreadWaitsUntilTheLastReleaseOnly) {
  KeyedLocks locks;
  // The optionals let the two holds be released one at a time, in a chosen order.
  auto outer = std::make_optional(locks.lock("k"));
  auto inner = std::make_optional(locks.lock("k"));
  std::atomic<bool> got = false;
  std::jthread other([&] {
    auto g = locks.lock("k");
    got = true;
  });
  std::this_thread::sleep_for(10ms);
  inner.reset();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);  // still held once
  // A different key is free meanwhile.
  std::jthread([&] { auto g = locks.lock("free"); }).join();
  outer.reset();
  other.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLocks, MutualExclusionPerKeyUnderLoad) {
  KeyedLocks locks;
  constexpr int kKeys = 4;
  std::vector<std::atomic<int>> inside(kKeys);
  std::vector<int> counters(kKeys, 0);  // plain ints: TSan flags any unprotected access
  std::atomic<bool> overlap = false;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // Threads start on different keys and go round them, so eight threads keep colliding on
          // four keys: t=5, i=2 gives key 3.
          const int k = (t + i) % kKeys;
          auto g = locks.lock("key" + std::to_string(k));
          auto again = locks.lock("key" + std::to_string(k));
          // Entering must make the count exactly 1; a higher value means another thread is inside
          // under the same key.
          if (++inside[k] != 1) overlap = true;
          ++counters[k];
          --inside[k];
          // Moving hands the second hold to the new guard, which must release it only once for the
          // entry to vanish in the end.
          auto moved = std::move(again);
        }
      });
    }
  }
  EXPECT_FALSE(overlap);
  int sum = 0;
  for (int c : counters) sum += c;
  EXPECT_EQ(sum, 8 * 300);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace tovrel::runtime
