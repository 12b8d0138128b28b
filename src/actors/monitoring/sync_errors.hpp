#pragma once
// What a failed sync of one target means for the target: gone from the service, refused access,
// or nothing the sync's caller has not already reported.
#include <string>

#include "actors/registry_access.hpp"

namespace tovrel::actors::monitoring {

// A vanished target runs the target-gone cleanup with reason "Target ID <id>"; otherwise a
// text holding "accessdenied" (any letter case) runs the access-denied cleanup; anything else
// does nothing. At most one cleanup runs.
void handle_sync_error(const std::string& target_id, const std::string& error,
                       const RegistryCell& registry = ACTOR_REGISTRY());
// True when handle_sync_error runs a cleanup for `error` (which stops the target's run).
bool runs_target_cleanup(const std::string& error);

}  // namespace tovrel::actors::monitoring
