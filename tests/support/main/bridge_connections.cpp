// The bridge's and its gated server's connection counts, read by the tests only.
#include <mutex>

#include "main/bridge/bridge_server.hpp"
#include "main/bridge/gate_counts.hpp"
#include "main/bridge/gated_server.hpp"

namespace tovrel::main::bridge {

std::size_t GatedServer::served() const {
  const auto& counts = this->counts();
  std::lock_guard lock(counts.mutex);
  return counts.served;
}

std::size_t GatedServer::pending() const { return counts().pending.load(); }

std::size_t BridgeServer::open_connections() const { return gate().served(); }

std::size_t BridgeServer::waiting_connections() const { return gate().pending(); }

}  // namespace tovrel::main::bridge
