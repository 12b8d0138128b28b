// The started system over a real user database: the pool answers through the registry and its
// settings reach it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "actors/registry.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "modules/system/power_assertion.hpp"
#include "platform/app_handle.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "support/actor_system.hpp"
#include "support/eventually.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/platform/recording_sleep_inhibitor.hpp"
#include "support/platform/slots.hpp"

namespace tovrel::actors {
namespace {

using namespace std::chrono_literals;

class ActorSystemRun : public test::QueueTest {
 protected:
  void SetUp() override {
    test::QueueTest::SetUp();
    previous_inhibitor = platform::set_sleep_inhibitor(inhibitor);
  }
  // The system runs on the cells of this test: it ends before they and `spawned` go.
  void TearDown() override {
    test::end_actor_system(registry);
    modules::system::release_upload_power_assertion();
    platform::set_sleep_inhibitor(previous_inhibitor);
    test::QueueTest::TearDown();
  }

  std::shared_ptr<platform::RecordingSleepInhibitor> inhibitor =
      std::make_shared<platform::RecordingSleepInhibitor>();
  std::shared_ptr<platform::SleepInhibitor> previous_inhibitor;
  ManagerCell manager;
  RegistryCell registry;
  std::atomic<std::size_t> spawned{0};
};

TEST_F(ActorSystemRun, ThePoolAnswersThroughTheRegistryAndTicksAtTheGivenInterval) {
  // Workers that never take a row, so the rows stay waiting and the session stays open.
  ActorSystemSettings settings;
  settings.upload.resize_interval = 5ms;
  settings.upload.spawn_worker = [this](std::size_t id) {
    ++spawned;
    return upload::WorkerHandle(id, runtime::Channel<upload::WorkerMessage>::create(),
                                std::make_shared<std::atomic<bool>>(false));
  };
  ASSERT_TRUE(init_actor_system(std::make_shared<platform::RecordingAppHandle>(), settings, manager,
                                registry)
                  .has_value());

  auto sender = pool_sender(registry);
  ASSERT_TRUE(sender.has_value());
  const auto ask = [&]() -> upload::PoolMetrics {
    auto [reply, answer] = runtime::oneshot<upload::PoolMetrics>();
    EXPECT_TRUE(send_message<upload::PoolMessage>(*sender, upload::GetMetrics{std::move(reply)}));
    return answer.recv_for(5s).value_or(upload::PoolMetrics{});
  };
  EXPECT_EQ(ask().workers, 2u);

  for (int i = 0; i < 21; ++i) seed({.id = "u" + std::to_string(i)});
  EXPECT_TRUE(test::eventually([&] { return ask().workers == 5; }, 2s));
  EXPECT_EQ(spawned.load(), 5u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(inhibitor->held().size(), 1u);
}

}  // namespace
}  // namespace tovrel::actors
