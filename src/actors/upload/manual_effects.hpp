#pragma once
// What a committed chunk of hand-added files leaves to do: tell the user about the files skipped
// as already queued, and ask for the checksums of the new rows. Never fails the chunk.
#include "actors/registry_access.hpp"
#include "actors/upload/manual.hpp"

namespace tovrel::actors::upload {

// Logs the skipped file and hands it to the "duplicate" notification batch of its target.
void notify_duplicate(const DuplicateNotification& duplicate);

// Every duplicate in order, then every checksum request in order. A request the checksum actor
// cannot take (no actor system, no checksum actor, actor ended) is dropped without a word: the
// row stays queued without its checksum.
void dispatch_manual_side_effects(ManualPostCommitEffects effects,
                                  const actors::RegistryCell& registry = actors::ACTOR_REGISTRY());

}  // namespace tovrel::actors::upload
