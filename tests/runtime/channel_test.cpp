/*
 * Drives a channel, shared by pointer between threads, through ordering, closing, timeouts, stop
 * requests and a bounded capacity. Receivers block until an item arrives or the channel closes,
 * and the timed forms also give up with an empty result. Closing refuses new sends and wakes
 * blocked threads on both sides, yet queued items can still be drained. Worker threads are joined
 * before their results are checked, often by clearing the vector that holds them.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderPerProducerWithManyProducers) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  auto ch = Channel<std::pair<int, int>>::create();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([ch, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch->send({p, i}));
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    auto item = ch->recv();
    ASSERT_TRUE(item);
    // Producers may interleave freely, so each has its own expected number: (0,0), (3,0), (0,1)
    // passes, while (0,1) ahead of (0,0) fails.
    ASSERT_EQ(item->second, next[item->first]++) << "producer " << item->first;
  }
  EXPECT_FALSE(ch->try_recv());
}

TEST(Channel, CloseWakesWaitersAndKeepsQueuedItems) {
  auto ch = Channel<std::string>::create();
  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_FALSE(ch->recv());
      ++woken;
    });
  }
  // Gives the waiters time to block, so that close has to wake them. One that comes later still
  // ends, because the channel is closed by then.
  std::this_thread::sleep_for(10ms);
  ch->close();
  // Destroying a jthread joins it, so the count is final before it is read.
  waiters.clear();
  EXPECT_EQ(woken, 4);

  auto drained = Channel<std::string>::create();
  ASSERT_TRUE(drained->send("a"));
  ASSERT_TRUE(drained->send("b"));
  drained->close();
  EXPECT_TRUE(drained->closed());
  EXPECT_FALSE(drained->send("c"));
  EXPECT_EQ(drained->size(), 2u);
  EXPECT_EQ(drained->recv(), "a");
  EXPECT_EQ(drained->recv_for(1ms), "b");
  EXPECT_FALSE(drained->recv());
  EXPECT_FALSE(drained->recv_for(1ms));
  EXPECT_FALSE(drained->try_recv());
}

TEST(Channel, RecvForTimesOutThenSeesLateItem) {
  auto ch = Channel<int>::create();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch->recv_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(ch->try_recv());

  std::jthread late([ch] {
    std::this_thread::sleep_for(5ms);
    ch->send(7);
  });
  EXPECT_EQ(ch->recv_for(5000ms), 7);
}

TEST(Channel, RecvForWithAStopTokenEndsAtTheStopRequest) {
  auto ch = Channel<int>::create();
  // Requested while the receiver waits: it ends long before its hour.
  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    source.request_stop();
  });
  EXPECT_FALSE(ch->recv_for(source.get_token(), std::chrono::hours(1)));
  // Requested before: no wait at all, but a queued item is still handed out.
  EXPECT_FALSE(ch->recv_for(source.get_token(), std::chrono::hours(1)));
  // A pending stop ends the waiting, not the channel: sends still succeed and the queue is looked
  // at before giving up.
  ASSERT_TRUE(ch->send(4));
  EXPECT_EQ(ch->recv_for(source.get_token(), std::chrono::hours(1)), 4);
  // Without a stop it still takes items and times out.
  std::jthread late([ch] {
    std::this_thread::sleep_for(5ms);
    ch->send(5);
  });
  EXPECT_EQ(ch->recv_for(std::stop_token{}, 5000ms), 5);
  EXPECT_FALSE(ch->recv_for(std::stop_token{}, 1ms));
}

TEST(Channel, BoundedSendBlocksWhileFullAndCloseReleasesIt) {
  auto ch = Channel<int>::create(2);
  ASSERT_TRUE(ch->send(1));
  ASSERT_TRUE(ch->send(2));
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    EXPECT_TRUE(ch->send(3));
    sent = true;
  });
  // Time for the sender to reach the full channel; with capacity 2 taken by 1 and 2, its send
  // cannot finish until the recv below frees a slot.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch->size(), 2u);
  EXPECT_EQ(ch->recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch->recv(), 2);
  EXPECT_EQ(ch->recv(), 3);

  // A sender blocked on a full channel is released by close and reports failure.
  ASSERT_TRUE(ch->send(4));
  ASSERT_TRUE(ch->send(5));
  // Stays -1 while send has not returned, then becomes 1 for a sent item or 0 for a refused one.
  std::atomic<int> result = -1;
  std::jthread blocked([&] { result = ch->send(6) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result, -1);
  ch->close();
  blocked.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ch->recv(), 4);
  EXPECT_EQ(ch->recv(), 5);
  EXPECT_FALSE(ch->recv());
}

TEST(Channel, ManyConsumersReceiveEveryItemOnce) {
  constexpr int kItems = 20000;
  auto ch = Channel<int>::create(16);
  std::vector<std::atomic<int>> seen(kItems);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 6; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch->recv()) ++seen[*v];
    });
  }
  {
    // The end of this block joins the producers, so close comes after the last send and refuses
    // none of them.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        // Producer p sends p, p+4, p+8 and so on, so the four cover 0 to 19999 without overlap and
        // a count other than 1 means a lost or doubled item.
        for (int i = p; i < kItems; i += 4) ASSERT_TRUE(ch->send(i));
      });
    }
  }
  ch->close();
  consumers.clear();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
}

TEST(Channel, RecvFirstForTakesTheFirstMatchAndLeavesTheRestInOrder) {
  auto ch = Channel<int>::create();
  const auto even = [](const int& v) { return v % 2 == 0; };
  for (int v : {1, 3, 4, 5, 6}) ASSERT_TRUE(ch->send(v));
  EXPECT_EQ(ch->recv_first_for(even, 0ms), 4);
  EXPECT_EQ(ch->recv_first_for(even, 0ms), 6);
  // Only 1, 3 and 5 are left, so the wait runs out without disturbing them.
  EXPECT_EQ(ch->recv_first_for(even, 10ms), std::nullopt);

  // A match sent while it waits wakes it; a plain item does not end the wait.
  std::jthread sender([ch] {
    ch->send(7);
    ch->send(8);
  });
  EXPECT_EQ(ch->recv_first_for(even, 30s), 8);
  sender.join();
  std::vector<int> rest;
  while (auto v = ch->try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{1, 3, 5, 7}));

  // Closed: no wait for a match that cannot come.
  ch->send(9);
  ch->close();
  // The queued 9 is odd, so it does not match; the call must return at once and leave it for
  // try_recv.
  EXPECT_EQ(ch->recv_first_for(even, 1h), std::nullopt);
  EXPECT_EQ(ch->try_recv(), 9);
}

TEST(Channel, MoveOnlyItems) {
  auto ch = Channel<std::unique_ptr<int>>::create();
  ASSERT_TRUE(ch->send(std::make_unique<int>(3)));
  auto v = ch->recv();
  // Checks both that an item came and that the pointer inside it is not null.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

}  // namespace
}  // namespace tovrel::runtime
