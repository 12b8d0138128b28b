// The poisoned lock of the names cache, which only a failing update reaches in the program.
#include <mutex>
#include <shared_mutex>

#include "database/repositories/target_midias_cache.hpp"

namespace tovrel::database::repositories::target_midias_cache {

void NamesCache::poison() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace tovrel::database::repositories::target_midias_cache
