/*
 * Each function takes the lock that belongs to the state it reads.
 */
#include "support/database/pool_slot.hpp"

#include <mutex>
#include <utility>

namespace tovrel::database {

std::optional<PoolHandle> take_global_pool() {
  std::lock_guard lock(GLOBAL_POOL.mutex);
  std::optional<PoolHandle> out = std::move(GLOBAL_POOL.pool);
  // A moved-from optional still counts as holding a value; only the reset empties the slot.
  GLOBAL_POOL.pool.reset();
  return out;
}

std::size_t schema_waiters() {
  auto& window = detail::schema_window();
  std::lock_guard lock(window.mutex);
  return window.waiters;
}

}  // namespace tovrel::database
