/*
 * Tests a sender and receiver pair that carries a single value between threads. The receiver gets
 * the value, a timeout, or a notice that the sender is gone; the sender learns from a failed send
 * that its value was not accepted. Both ends are move-only in use, so handing one over or
 * destroying it decides what the other end sees.
 */
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversAcrossThreadsOnce) {
  auto [tx, rx] = oneshot<std::unique_ptr<std::string>>();
  std::jthread t([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("ok")));
    EXPECT_FALSE(tx.send(std::make_unique<std::string>("again")));
  });
  auto got = rx.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "ok");
  t.join();
  // Once the value has been taken, another recv reports Dropped instead of waiting.
  EXPECT_EQ(rx.recv().error(), RecvError::Dropped);
}

TEST(OneShot, DroppedSenderWakesWaitingReceiver) {
  auto [tx, rx] = oneshot<int>();
  std::jthread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    auto gone = std::move(tx);  // dropped here unsent
  });
  auto got = rx.recv_for(5000ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Dropped);
}

TEST(OneShot, TimeoutThenLateValue) {
  auto [tx, rx] = oneshot<int>();
  const auto start = std::chrono::steady_clock::now();
  auto first = rx.recv_for(20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), RecvError::Timeout);
  // A timeout does not use up the channel: a value sent afterwards is still delivered.
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.recv_for(1ms).value(), 9);
}

TEST(OneShot, SendFailsOnceReceiverIsGone) {
  std::optional<OneShotSender<int>> keep;
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    // Moved out of the block so that the sender outlives rx, which is destroyed at the closing
    // brace.
    keep.emplace(std::move(tx));
  }
  EXPECT_TRUE(keep->is_closed());
  EXPECT_FALSE(keep->send(1));
}

TEST(OneShot, MoveAssignOverLiveSenderDropsIt) {
  auto [tx1, rx1] = oneshot<int>();
  auto [tx2, rx2] = oneshot<int>();
  // The sender tx1 held before is dropped, which rx1 notices, and from here on tx1 feeds rx2.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.recv_for(1ms).error(), RecvError::Dropped);
  EXPECT_TRUE(tx1.send(2));
  EXPECT_EQ(rx2.recv().value(), 2);
}

}  // namespace
}  // namespace tovrel::runtime
