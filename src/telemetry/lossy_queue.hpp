#pragma once
// Bounded hand-off queue that never makes the producer wait: when full, the item is dropped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace tovrel::telemetry {

template <class T>
class LossyQueue {
 public:
  explicit LossyQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue was full or closed (the item is dropped).
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) {
        ++dropped_;
        return false;
      }
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // Waits for items and takes all of them; empty once closed and drained.
  std::deque<T> take_all() {
    std::unique_lock lock(mutex_);
    busy_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    std::deque<T> out;
    out.swap(items_);
    busy_ = !out.empty();
    return out;
  }

  // Marks the consumer's last batch as handled without waiting for more.
  void done() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }

  // True once every pushed item was taken and handled, within `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return items_.empty() && !busy_; });
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  // Items waiting to be taken.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::uint64_t dropped_ = 0;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace tovrel::telemetry
