#pragma once
// A process-wide value behind its own mutex: read as a copy, replaced whole.
#include <mutex>
#include <utility>

namespace tovrel::shared {

template <typename T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Puts `value` in place and answers the previous one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs f(value) under the lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tovrel::shared
