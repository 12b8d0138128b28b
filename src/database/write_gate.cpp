#include "database/write_gate.hpp"

namespace tovrel::database {

namespace {
constexpr std::chrono::microseconds kSpin{2000};
}  // namespace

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
    held_since_ = std::chrono::steady_clock::now();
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
  // Next in line stays awake for a while: a hand-over to a sleeping thread costs a wake-up,
  // often longer than the holder's whole transaction on a busy machine.
  auto spin_until = std::chrono::steady_clock::time_point::min();
  while (!self.granted) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (queue_.front() == &self) {
      if (spin_until == std::chrono::steady_clock::time_point::min()) spin_until = now + kSpin;
      if (now < spin_until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        continue;
      }
    }
    // Woken when granted, or when it became next in line.
    self.cv.wait_until(lock, deadline);
  }
  const bool granted = self.granted;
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
    held_before_ += std::chrono::steady_clock::now() - held_since_;
    return;
  }
  // Handed straight to the oldest waiter, so a thread arriving meanwhile cannot overtake it.
  Waiter* next = queue_.front();
  queue_.pop_front();
  owner_ = next->id;
  depth_ = 1;
  next->granted = true;
  next->cv.notify_one();
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

bool WriteGate::held_by_this_thread() const {
  std::lock_guard lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

}  // namespace tovrel::database
