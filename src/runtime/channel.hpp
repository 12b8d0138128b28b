#pragma once
// Multi-producer, multi-consumer queue shared between threads; unbounded or bounded, closed
// explicitly.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tovrel::runtime {

template <class T>
class Channel {
  struct Tag {};

 public:
  // capacity 0 means unbounded.
  static std::shared_ptr<Channel> create(std::size_t capacity = 0) {
    return std::make_shared<Channel>(Tag{}, capacity);
  }

  Channel(Tag, std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks when unbounded; waits for room when bounded. False once closed (the item is
  // dropped).
  bool send(T value) {
    std::unique_lock lock(mutex_);
    if (capacity_ != 0) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // nullopt on timeout or when closed and drained.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // Also nullopt as soon as `stop` is requested, so a waiting loop needs no short time-out to
  // notice it.
  std::optional<T> recv_for(std::stop_token stop, std::chrono::milliseconds timeout) {
    // Before the lock: a callback of a stop already requested runs here, and one running on the
    // requesting thread takes the lock, so it must not be destroyed while the lock is held.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mutex_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout,
                        [&] { return closed_ || !items_.empty() || stop.stop_requested(); });
    return take(lock);
  }

  // The first queued item `pick` accepts, waiting at most `timeout` for one; the items it
  // passes over stay queued in their order. Meant for a channel with one receiver: a wake-up for
  // an item passed over is not handed on to another waiter.
  template <class Pick>
  std::optional<T> recv_first_for(Pick pick, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto found = items_.end();
    not_empty_.wait_for(lock, timeout, [&] {
      found = std::find_if(items_.begin(), items_.end(), pick);
      return closed_ || found != items_.end();
    });
    if (found == items_.end()) return std::nullopt;
    std::optional<T> value(std::move(*found));
    items_.erase(found);
    lock.unlock();
    if (capacity_ != 0) not_full_.notify_one();
    return value;
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // Wakes every waiter; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    if (capacity_ != 0) not_full_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tovrel::runtime
