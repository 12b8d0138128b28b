#pragma once
// What a GatedServer counts of its connections. Only gated_server.cpp and the tests' support
// (tests/support/main) reach it.
#include <atomic>
#include <cstddef>
#include <mutex>

namespace tovrel::main::bridge::detail {

struct GateCounts {
  mutable std::mutex mutex;  // also guards the rest of the server's shared state
  std::size_t served = 0;    // requests handed over and not yet answered
  // Connections in the loop: reading a head, waiting, or idle.
  std::atomic<std::size_t> pending{0};
};

}  // namespace tovrel::main::bridge::detail
