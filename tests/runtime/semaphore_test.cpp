/*
 * Tests a counting semaphore whose permits are returned when their holder object is destroyed.
 * Waiters are served strictly in arrival order, so a small request queues behind a large one even
 * when it would fit. The tests first wait until a thread is seen in the queue and only then
 * release permits or start the next thread, which makes the arrival order certain.
 */
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Polls until at least n threads are queued and returns false once the limit has passed, so a
// broken semaphore fails the test instead of hanging it here.
bool wait_queued(const Semaphore& sem, std::size_t n, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sem.waiting() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(1);
  auto held = std::make_optional(sem.acquire());
  std::mutex m;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto p = sem.acquire();
      // The lock is declared after the permit and so is released first; with one permit in all,
      // the next waiter appends only after this one has.
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // Without this wait, thread scheduling and not the loop would decide who queues first.
    ASSERT_TRUE(wait_queued(sem, i + 1));
  }
  held.reset();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, LargeWaiterIsNotOvertaken) {
  Semaphore sem(3);
  auto one = std::make_optional(sem.acquire());
  std::atomic<bool> large_done = false;
  std::jthread large([&] {
    auto p = sem.acquire(3);
    EXPECT_EQ(p.count(), 3u);
    large_done = true;
  });
  ASSERT_TRUE(wait_queued(sem, 1));
  // Two permits are free, but the large waiter came first.
  EXPECT_EQ(sem.available(), 2u);
  // The request for one permit would fit into the two free ones, but it has to queue behind the
  // request for three and times out.
  EXPECT_FALSE(sem.try_acquire_for(10ms));
  EXPECT_FALSE(large_done);
  one.reset();
  large.join();
  EXPECT_TRUE(large_done);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, TimedOutLargeWaiterUnblocksSmallerOnes) {
  Semaphore sem(2);
  auto one = sem.acquire();
  std::atomic<bool> small_done = false;
  std::jthread large([&] { EXPECT_FALSE(sem.try_acquire_for(300ms, 2)); });
  ASSERT_TRUE(wait_queued(sem, 1));
  std::jthread small([&] {
    auto p = sem.acquire();
    small_done = true;
  });
  // Queued behind the large one, though a permit is free.
  ASSERT_TRUE(wait_queued(sem, 2, 80ms));
  EXPECT_FALSE(small_done);
  large.join();
  small.join();  // would hang if the leaving waiter did not hand the free permit on
  EXPECT_TRUE(small_done);
}

TEST(Semaphore, PermitMovesAndReturnsOnce) {
  Semaphore sem(2);
  {
    auto a = sem.acquire();
    auto b = std::move(a);
    EXPECT_EQ(sem.available(), 1u);
    auto c = sem.try_acquire_for(1ms);
    ASSERT_TRUE(c);
    EXPECT_FALSE(sem.try_acquire_for(1ms));
    b = std::move(*c);  // returns b's permit, keeps c's
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, BoundsConcurrencyUnderLoad) {
  constexpr int kPermits = 3;
  Semaphore sem(kPermits);
  std::atomic<int> inside = 0, peak = 0, total = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto p = sem.acquire();
          const int now = ++inside;
          int seen = peak.load();
          // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
          // now=2 and another thread having stored 3, seen becomes 3 and the loop ends.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Lowered while the permit is still held, so inside never exceeds the number of holders.
          --inside;
          ++total;
        }
      });
    }
  }
  EXPECT_LE(peak, kPermits);
  EXPECT_EQ(total, 12 * 200);
  EXPECT_EQ(sem.available(), static_cast<std::size_t>(kPermits));
}

}  // namespace
}  // namespace tovrel::runtime
