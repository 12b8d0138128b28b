#pragma once
// A process-wide slot that is written once and read from any thread.
#include <mutex>
#include <optional>
#include <utility>

namespace tovrel::shared {

template <typename T>
class SetOnce {
 public:
  // False (and the value dropped) when the slot already holds one.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }

  // A copy of the value, none before it is set.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace tovrel::shared
