#pragma once
// The tests' way into the shared task pool behind spawn(); defined here, never in the program.
#include <chrono>
#include <cstddef>

namespace tovrel::runtime {

// How long a pool thread waits for work before it ends (the program keeps the default).
void set_spawn_idle_timeout(std::chrono::milliseconds timeout);

struct SpawnPoolStats {
  std::size_t threads = 0;  // alive pool threads
  std::size_t idle = 0;     // of which waiting for work
  std::size_t queued = 0;   // tasks not yet picked up
};
SpawnPoolStats spawn_pool_stats();

}  // namespace tovrel::runtime
