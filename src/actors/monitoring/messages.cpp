#include "actors/monitoring/messages.hpp"

namespace tovrel::actors::monitoring {

std::string_view phase_word(MonitoringPhase phase) {
  switch (phase) {
    case MonitoringPhase::Idle:
      return "idle";
    case MonitoringPhase::Syncing:
      return "syncing";
    case MonitoringPhase::Scanning:
      return "scanning";
    case MonitoringPhase::Watching:
      return "watching";
  }
  return "idle";
}

}  // namespace tovrel::actors::monitoring
