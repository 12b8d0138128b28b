#pragma once
// What an actor asks of the process-wide registry: a way to another actor, looked up when it is
// needed, since the actors start before the registry that holds them is published. Declared
// apart from the registry, which starts the actors and so includes them all; defined with it in
// registry.cpp.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shared/set_once.hpp"

namespace tovrel::actors {

struct ActorRegistry;
namespace monitoring {
struct ChecksumMessage;
}

using RegistryCell = shared::SetOnce<std::shared_ptr<const ActorRegistry>>;

RegistryCell& ACTOR_REGISTRY();

// The three steps for a checksum request; "Erro ao enviar ChecksumMessage: channel closed"
// once the actor has ended.
std::expected<void, std::string> send_checksum(monitoring::ChecksumMessage message,
                                               const RegistryCell& cell = ACTOR_REGISTRY());

// Asks the discovery actor to stop watching the target, without waiting for it: the
// not-initialised text, "DiscoveryActor channel não disponível", or "Erro ao enviar
// StopWatching: channel closed" once the actor has ended.
std::expected<void, std::string> send_stop_watching(std::string target_id,
                                                    const RegistryCell& cell = ACTOR_REGISTRY());
// send_stop_watching through `cell`, as the target cleanup below the actors takes it.
std::function<std::expected<void, std::string>(const std::string&)> stop_watching_through(
    const RegistryCell& cell = ACTOR_REGISTRY());

// Hands the discovery actor a changed file of the target, to be measured again by a readiness
// wait, without waiting for it; fails as send_stop_watching does.
std::expected<void, std::string> send_await_file_ready(std::string target_id, std::string path,
                                                       const RegistryCell& cell = ACTOR_REGISTRY());

}  // namespace tovrel::actors
