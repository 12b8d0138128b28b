// The write gate's waiters and how long it has been held, read by the tests and benchmarks
// only.
#include <mutex>

#include "database/write_gate.hpp"

namespace tovrel::database {

std::size_t WriteGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::chrono::nanoseconds WriteGate::held_for() const {
  std::lock_guard lock(mutex_);
  if (depth_ == 0) return held_before_;
  return held_before_ + (std::chrono::steady_clock::now() - held_since_);
}

}  // namespace tovrel::database
