// The database gate's queue, counted for the tests only.
#include <mutex>

#include "interface/storage/database.hpp"

namespace tovrel::interface::storage {

std::size_t DatabaseGate::waiting_jobs() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace tovrel::interface::storage
