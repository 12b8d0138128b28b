#pragma once
// Polls a condition that another thread makes true, up to a limit.
#include <chrono>
#include <thread>

#include "runtime/spawn.hpp"
#include "support/runtime/spawn_pool.hpp"

namespace tovrel::test {

// True as soon as pred() holds; false once the limit has passed without it.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True once the shared spawn pool has no task queued or running.
inline bool spawned_tasks_done(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return eventually(
      [] {
        const auto s = runtime::spawn_pool_stats();
        return s.queued == 0 && s.idle == s.threads;
      },
      limit);
}

}  // namespace tovrel::test
