/*
 * Erases a layer while holding the dispatcher's mutex exclusively, so no other holder meets
 * `layers` mid-change.
 */
#include "support/telemetry/layers.hpp"

#include <mutex>

#include "telemetry/log_dispatcher.hpp"

namespace tovrel::telemetry {

void remove_layer(std::uint64_t id) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mutex);
  d.layers.erase(id);
}

}  // namespace tovrel::telemetry
