#include "database/write_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace tovrel::database {
namespace {

using namespace std::chrono_literals;

TEST(WriteGate, WaitersAreServedInArrivalOrder) {
  WriteGate gate;
  ASSERT_TRUE(gate.acquire(1s));
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_TRUE(gate.acquire(30s));
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      gate.release();
    });
    // Each one queued before the next arrives.
    ASSERT_TRUE(
        test::eventually([&] { return gate.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  gate.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The held time grows only while someone holds the gate, a hand-over included, and stands
// still while it is free.
TEST(WriteGate, HeldTimeCountsEveryHoldAndNothingWhileFree) {
  WriteGate gate;
  EXPECT_EQ(gate.held_for(), std::chrono::nanoseconds(0));
  ASSERT_TRUE(gate.acquire(1s));
  const auto at_start = gate.held_for();
  ASSERT_TRUE(test::eventually([&] { return gate.held_for() > at_start; }));
  std::atomic<bool> release_now{false};
  std::thread next([&] {
    ASSERT_TRUE(gate.acquire(30s));
    while (!release_now.load()) std::this_thread::yield();
    gate.release();
  });
  ASSERT_TRUE(test::eventually([&] { return gate.waiting() == 1; }));
  gate.release();  // handed straight to the waiter: still held
  const auto handed = gate.held_for();
  ASSERT_TRUE(test::eventually([&] { return gate.held_for() > handed; }));
  release_now = true;
  next.join();
  const auto freed = gate.held_for();
  EXPECT_GT(freed, handed);
  EXPECT_EQ(gate.held_for(), freed);
}

TEST(WriteGate, TheHolderTakesItAgainAndOthersWaitForTheLastRelease) {
  WriteGate gate;
  ASSERT_TRUE(gate.acquire(1s));
  ASSERT_TRUE(gate.acquire(0ms));  // its own thread: granted at once
  EXPECT_TRUE(gate.held_by_this_thread());
  std::atomic<bool> got{false};
  std::thread other([&] {
    got = gate.acquire(30s);
    gate.release();
  });
  ASSERT_TRUE(test::eventually([&] { return gate.waiting() == 1; }));
  gate.release();
  EXPECT_FALSE(got.load());
  EXPECT_EQ(gate.waiting(), 1u);
  gate.release();
  other.join();
  EXPECT_TRUE(got.load());
  EXPECT_FALSE(gate.held_by_this_thread());
}

TEST(WriteGate, AWaitThatTimesOutLeavesTheQueueAndIsObserved) {
  WriteGate gate;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder_thread([&] {
    ASSERT_TRUE(gate.acquire(1s));
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
    gate.release();
  });
  ASSERT_TRUE(test::eventually([&] { return holding.load(); }));
  std::vector<bool> seen;
  EXPECT_FALSE(gate.acquire(20ms, [&](bool waiting) { seen.push_back(waiting); }));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(gate.waiting(), 0u);
  release = true;
  holder_thread.join();
  // The one that gave up is not granted later: a fresh caller gets the free gate.
  EXPECT_TRUE(gate.acquire(0ms));
  gate.release();
}

}  // namespace
}  // namespace tovrel::database
