/*
 * Reaches the pool of each `lowered` value in turn under that pool's own mutex, so the summed
 * counters are no single snapshot.
 */
#include "support/runtime/spawn_pool.hpp"

#include <mutex>

#include "runtime/spawn_pool.hpp"

namespace tovrel::runtime {

void set_spawn_idle_timeout(std::chrono::milliseconds timeout) {
  for (const bool lowered : {false, true}) {
    auto& pool = detail::spawn_pool(lowered);
    {
      std::lock_guard lock(pool.mutex);
      pool.idle_timeout = timeout;
    }
    // Wakes threads already waiting, which could otherwise sleep on under the old timeout.
    pool.work.notify_all();
  }
}

SpawnPoolStats spawn_pool_stats() {
  SpawnPoolStats stats{};
  for (const bool lowered : {false, true}) {
    auto& pool = detail::spawn_pool(lowered);
    std::lock_guard lock(pool.mutex);
    stats.threads += pool.threads;
    stats.idle += pool.idle;
    stats.queued += pool.queue.size();
  }
  return stats;
}

}  // namespace tovrel::runtime
