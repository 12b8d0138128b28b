#pragma once
// The process-wide actor registry: the sending ends of every actor's channel and the shared
// monitoring coordinator, filled once by init_actor_system, and the access every sender uses.
// The registry starts the actors, so it includes them; they reach it only through
// registry_access.hpp.
//
// Adding an actor:
//   1. add its Sender<...> member to ActorRegistry, in the order of the list below;
//   2. add an accessor beside sync_sender() whose missing-member text is
//      "<ActorType> channel não disponível";
//   3. in spawn_all (registry.cpp) create its channel, start its thread at its step, and store
//      the sender in the registry at the end; its intervals go into ActorSystemSettings.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "actors/channels.hpp"
#include "actors/monitoring/coordinator.hpp"
#include "actors/monitoring/discovery/settings.hpp"
#include "actors/monitoring/folder_actor/actor.hpp"
#include "actors/monitoring/messages.hpp"
#include "actors/monitoring/sync_actor/actor.hpp"
#include "actors/registry_access.hpp"
#include "actors/upload/messages.hpp"
#include "actors/upload/pool_actor.hpp"
#include "platform/app_handle.hpp"
#include "shared/set_once.hpp"

namespace tovrel::actors {

inline constexpr std::string_view kNotInitializedText =
    "Actor system não inicializado. Chame init_actor_system() primeiro.";
inline constexpr std::string_view kCoordinatorMissingText = "MonitoringCoordinator não disponível";

struct ActorRegistry {
  Sender<monitoring::SyncMessage> sync;
  Sender<monitoring::DiscoveryMessage> discovery;
  Sender<monitoring::FolderMessage> folder;
  Sender<upload::PoolMessage> pool;
  Sender<upload::QueueMessage> queue;
  Sender<upload::MetricsMessage> metrics;
  std::shared_ptr<monitoring::MonitoringCoordinator> coordinator;
  Sender<monitoring::ChecksumMessage> checksum;
  // Ends the folder actor's ticks, which would otherwise go on writing through whatever
  // database is published (the clean end asks it before the process goes).
  std::stop_source folder_ticks;
};

// A type without data: holding it in ACTOR_MANAGER is the once-per-process start guard.
struct ActorManager {};
struct ActorManagerSlot {
  std::mutex mutex;
  ActorManager manager;
};

using ManagerCell = shared::SetOnce<std::shared_ptr<ActorManagerSlot>>;

ManagerCell& ACTOR_MANAGER();

// What the actors are started with; each actor's intervals and limits live here.
struct ActorSystemSettings {
  monitoring::discovery::DiscoverySettings discovery;
  monitoring::folder_actor::FolderActorSettings folder{};
  monitoring::sync_actor::SyncActorSettings sync{};
  monitoring::CoordinatorSettings coordinator{};
  upload::UploadActorSettings upload{};
};

// Step 1 of every access: the published registry, or the not-initialised text.
std::expected<std::shared_ptr<const ActorRegistry>, std::string> get_registry(
    const RegistryCell& cell = ACTOR_REGISTRY());

// Step 2: the member, or "<ActorType> channel não disponível".
std::expected<Sender<monitoring::SyncMessage>, std::string> sync_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<monitoring::DiscoveryMessage>, std::string> discovery_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<monitoring::FolderMessage>, std::string> folder_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<monitoring::ChecksumMessage>, std::string> checksum_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<upload::PoolMessage>, std::string> pool_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<upload::QueueMessage>, std::string> queue_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
std::expected<Sender<upload::MetricsMessage>, std::string> metrics_sender(
    const RegistryCell& cell = ACTOR_REGISTRY());
// "MonitoringCoordinator não disponível" when absent.
std::expected<std::shared_ptr<monitoring::MonitoringCoordinator>, std::string> coordinator(
    const RegistryCell& cell = ACTOR_REGISTRY());

// Asks the pool of `cell` for its figures, waiting at most `wait`: the not-initialised text,
// "PoolActor channel não disponível", "Timeout ao obter métricas do PoolActor" or "Erro ao receber
// métricas: channel closed" when it cannot answer.
std::expected<upload::PoolMetrics, std::string> ask_pool_metrics(
    std::chrono::milliseconds wait, const RegistryCell& cell = ACTOR_REGISTRY());
// ask_pool_metrics through `cell`, as the tray below the actors takes it.
modules::tray::AskPoolFn pool_metrics_through(const RegistryCell& cell = ACTOR_REGISTRY());

// Stops every target at once (a sign-in of another user): their work is stale from now on, the
// actor drops every watcher and wait, and the call waits at most `limit` in all for the actor to
// get there. True when it did; late work is dropped all the same.
std::expected<bool, std::string> stop_all_watching(std::chrono::milliseconds limit,
                                                   const RegistryCell& cell = ACTOR_REGISTRY());

// Ends the folder actor's ticks for good; the not-initialised text when there is no system.
std::expected<void, std::string> stop_folder_ticks(const RegistryCell& cell = ACTOR_REGISTRY());

// The discovery actor's record of monitored roots. Waits with no limit: queued work, a running
// initial scan included, is answered first.
std::expected<monitoring::ActiveMonitors, std::string> get_active_monitors(
    const RegistryCell& cell = ACTOR_REGISTRY());

// Starts every actor once per process and publishes the registry. A second call fails with
// "ActorManager já foi inicializado" and starts nothing.
std::expected<void, std::string> init_actor_system(std::shared_ptr<platform::AppHandle> app,
                                                   ActorSystemSettings settings = {});
// The same on the given cells (tests start the system on fresh ones).
std::expected<void, std::string> init_actor_system(std::shared_ptr<platform::AppHandle> app,
                                                   ActorSystemSettings settings,
                                                   ManagerCell& manager, RegistryCell& registry);

// Creates every channel, starts every actor thread in order, builds the coordinator and fills
// the registry's members (replacing any present).
void spawn_all(ActorRegistry& registry, const std::shared_ptr<platform::AppHandle>& app,
               const ActorSystemSettings& settings);

}  // namespace tovrel::actors
