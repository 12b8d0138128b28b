#include "support/runtime/spawn_pool.hpp"

#include <mutex>

#include "runtime/spawn_pool.hpp"

namespace tovrel::runtime {

void set_spawn_idle_timeout(std::chrono::milliseconds timeout) {
  auto& pool = detail::spawn_pool();
  {
    std::lock_guard lock(pool.mutex);
    pool.idle_timeout = timeout;
  }
  pool.work.notify_all();
}

SpawnPoolStats spawn_pool_stats() {
  auto& pool = detail::spawn_pool();
  std::lock_guard lock(pool.mutex);
  return {pool.threads, pool.idle, pool.queue.size()};
}

}  // namespace tovrel::runtime
