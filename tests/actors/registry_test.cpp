/*
 * Checks the error texts callers get from the actor registry and the rule that the system starts
 * only once. The access tests move through the stages at which a call can fail: no registry
 * published, a registry without the actor's channel, a closed channel, and a request taken but
 * never answered. The start tests then check that a refused init_actor_system leaves the published
 * registry in place. Each test uses cells of its own, so none depends on the process-wide ones.
 */
#include "actors/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/app_handle.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::actors {
namespace {

using monitoring::ChecksumMessage;
using monitoring::DiscoveryMessage;

TEST(ActorRegistryAccess, EveryAccessBeforeTheStartFailsWithTheNotInitialisedText) {
  RegistryCell cell;
  const std::string expected(kNotInitializedText);
  EXPECT_EQ(get_registry(cell).error(), expected);
  EXPECT_EQ(sync_sender(cell).error(), expected);
  EXPECT_EQ(discovery_sender(cell).error(), expected);
  EXPECT_EQ(folder_sender(cell).error(), expected);
  EXPECT_EQ(checksum_sender(cell).error(), expected);
  EXPECT_EQ(coordinator(cell).error(), expected);
  EXPECT_EQ(get_active_monitors(cell).error(), expected);
  // Sending fails with the same text as looking up the sender, so the missing registry is reported
  // before any channel is considered.
  EXPECT_EQ(send_checksum(ChecksumMessage{}, cell).error(), expected);
}

TEST(ActorRegistryAccess, AbsentMembersNameTheirActor) {
  RegistryCell cell;
  // A default ActorRegistry has no channels, which tells "published but absent" apart from "not
  // initialised".
  ASSERT_TRUE(cell.set(std::make_shared<const ActorRegistry>()));
  EXPECT_EQ(sync_sender(cell).error(), "SyncActor channel não disponível");
  EXPECT_EQ(discovery_sender(cell).error(), "DiscoveryActor channel não disponível");
  EXPECT_EQ(folder_sender(cell).error(), "FolderActor channel não disponível");
  EXPECT_EQ(checksum_sender(cell).error(), "ChecksumActor channel não disponível");
  EXPECT_EQ(pool_sender(cell).error(), "PoolActor channel não disponível");
  EXPECT_EQ(queue_sender(cell).error(), "QueueActor channel não disponível");
  EXPECT_EQ(metrics_sender(cell).error(), "MetricsActor channel não disponível");
  EXPECT_EQ(coordinator(cell).error(), "MonitoringCoordinator não disponível");
  // The active monitors are asked of the discovery actor, so its missing channel is the error that
  // comes back.
  EXPECT_EQ(get_active_monitors(cell).error(), "DiscoveryActor channel não disponível");
}

TEST(ActorRegistryAccess, SendsToAnEndedActorNameTheMessage) {
  auto registry = std::make_shared<ActorRegistry>();
  registry->checksum = runtime::Channel<ChecksumMessage>::create();
  registry->discovery = runtime::Channel<DiscoveryMessage>::create();
  // Closing the channels while keeping them in the registry lets the sender lookup succeed, so the
  // failure comes from the send itself.
  registry->checksum->close();
  registry->discovery->close();
  RegistryCell cell;
  ASSERT_TRUE(cell.set(registry));

  EXPECT_EQ(send_checksum(ChecksumMessage{}, cell).error(),
            "Erro ao enviar ChecksumMessage: channel closed");
  EXPECT_EQ(get_active_monitors(cell).error(), "Erro ao enviar GetActiveMonitors: channel closed");
  // The text names the message being sent, StopWatching, and not the DiscoveryMessage type that
  // carries it.
  EXPECT_EQ(send_message<DiscoveryMessage>(registry->discovery,
                                           monitoring::StopWatching{.target_id = "t"})
                .error(),
            "Erro ao enviar StopWatching: channel closed");
}

TEST(ActorRegistryAccess, ADroppedActiveMonitorsReplyIsReported) {
  auto registry = std::make_shared<ActorRegistry>();
  registry->discovery = runtime::Channel<DiscoveryMessage>::create();
  RegistryCell cell;
  ASSERT_TRUE(cell.set(registry));
  // The actor takes the request and lets the reply go unanswered.
  std::jthread actor([channel = registry->discovery] { (void)channel->recv(); });
  // Discarding the received message destroys the reply end inside it, which wakes the waiting
  // caller with a closed channel. The prefix says "receber", not "enviar", because the send had
  // succeeded.
  EXPECT_EQ(get_active_monitors(cell).error(),
            "Erro ao receber resposta de GetActiveMonitors: channel closed");
}

TEST(ActorSystemStart, ASecondStartFailsAndStartsNothing) {
  ManagerCell manager;
  RegistryCell registry;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  ASSERT_TRUE(init_actor_system(app, {}, manager, registry).has_value());
  auto first = get_registry(registry);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->sync && (*first)->discovery && (*first)->folder && (*first)->checksum);
  EXPECT_TRUE((*first)->pool && (*first)->queue && (*first)->metrics);

  // Both cells are filled by now, and the manager's error is the one returned, so the manager cell
  // is claimed before the registry.
  EXPECT_EQ(init_actor_system(app, {}, manager, registry).error(),
            "ActorManager já foi inicializado");
  // Same pointer and an open checksum channel: the refused start neither replaced the registry nor
  // shut down the first system's channel.
  EXPECT_EQ(get_registry(registry)->get(), first->get());
  EXPECT_FALSE((*first)->checksum->closed());
}

// The manager cell starts empty here, so the start gets past it and is refused at the registry
// cell instead.
TEST(ActorSystemStart, AnAlreadyPublishedRegistryIsKept) {
  ManagerCell manager;
  RegistryCell registry;
  auto published = std::make_shared<const ActorRegistry>();
  ASSERT_TRUE(registry.set(published));
  EXPECT_EQ(
      init_actor_system(std::make_shared<platform::RecordingAppHandle>(), {}, manager, registry)
          .error(),
      "ActorRegistry já foi inicializado");
  EXPECT_EQ(get_registry(registry)->get(), published.get());
}

}  // namespace
}  // namespace tovrel::actors
