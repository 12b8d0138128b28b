// The coordinator's record of a target's last run, read by the tests only.
#include <mutex>
#include <shared_mutex>

#include "actors/monitoring/coordinator.hpp"

namespace tovrel::actors::monitoring {

std::optional<TargetMonitoringState> MonitoringCoordinator::state_of(
    const std::string& target_id) const {
  std::shared_lock lock(states_mutex_);
  auto found = states_.find(target_id);
  if (found == states_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tovrel::actors::monitoring
