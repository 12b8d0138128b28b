/*
 * Grants permits from a count and a queue of waiters, both under one mutex. A caller takes permits
 * directly only when nobody is queued; otherwise it queues a record on its own stack and sleeps
 * until grant_locked() has deducted its share and marked it granted. Destroying a permit returns
 * its count and runs the same granting step, so the semaphore must outlive its permits.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <utility>

namespace tovrel::runtime {

Semaphore::Permit::Permit(Permit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (owner_ != nullptr) {
    std::exchange(owner_, nullptr)->release(count_);
    count_ = 0;
  }
}

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

Semaphore::Permit Semaphore::acquire(std::size_t count) {
  std::unique_lock lock(mutex_);
  if (waiters_.empty() && available_ >= count) {
    available_ -= count;
    return Permit(this, count);
  }
  Waiter self(count);
  waiters_.push_back(&self);
  self.cv.wait(lock, [&] { return self.granted; });
  return Permit(this, count);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire_for(std::chrono::milliseconds timeout,
                                                            std::size_t count) {
  std::unique_lock lock(mutex_);
  if (waiters_.empty() && available_ >= count) {
    available_ -= count;
    return Permit(this, count);
  }
  Waiter self(count);
  auto it = waiters_.insert(waiters_.end(), &self);
  // The flag is checked once more under the lock at the deadline, so a grant made just then is
  // kept. If it is still unset, the record is still queued and `it` is valid.
  if (self.cv.wait_for(lock, timeout, [&] { return self.granted; })) return Permit(this, count);
  const bool was_front = it == waiters_.begin();
  waiters_.erase(it);
  // A large waiter leaving the front may unblock smaller ones behind it.
  if (was_front) grant_locked();
  return std::nullopt;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Semaphore::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  available_ += count;
  grant_locked();
}

void Semaphore::grant_locked() {
  // Stops at the first waiter that does not fit: with 4 available and 3, then 2 queued, the 3 is
  // served and the 2 waits with 1 left.
  while (!waiters_.empty() && waiters_.front()->count <= available_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    available_ -= w->count;
    w->granted = true;
    w->cv.notify_one();
  }
}

}  // namespace tovrel::runtime
