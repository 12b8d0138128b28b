#include "database/write_gate.hpp"

namespace tovrel::database {

bool WriteGate::acquire(std::chrono::milliseconds timeout, const WaitObserver& on_wait) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (depth_ == 0 && queue_.empty()) {
    owner_ = me;
    depth_ = 1;
    return true;
  }
  Waiter self;
  self.id = me;
  const auto place = queue_.insert(queue_.end(), &self);
  if (on_wait) {
    lock.unlock();
    on_wait(true);
    lock.lock();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool granted = self.cv.wait_until(lock, deadline, [&] { return self.granted; });
  if (!granted) queue_.erase(place);
  if (on_wait) {
    lock.unlock();
    on_wait(false);
  }
  return granted;
}

void WriteGate::release() {
  std::lock_guard lock(mutex_);
  if (depth_ == 0) return;
  if (--depth_ > 0) return;
  if (queue_.empty()) {
    owner_ = {};
    return;
  }
  // Handed straight to the oldest waiter, so a thread arriving meanwhile cannot overtake it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  owner_ = next->id;
  depth_ = 1;
  next->granted = true;
  next->cv.notify_one();
}

bool WriteGate::held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

std::size_t WriteGate::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tovrel::database
