/*
 * Keeps per-key hold counts in one map under a single mutex. lock() waits on the key's own
 * condition variable until its depth is 0, and each guard gives back one hold when it goes. Guards
 * must not outlive the KeyedLocks they point to.
 */
#include "runtime/keyed_locks.hpp"

#include <utility>

namespace tovrel::runtime {

KeyedLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

KeyedLocks::Guard::~Guard() { release(); }

void KeyedLocks::Guard::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock(entry_);
}

KeyedLocks::Guard KeyedLocks::lock(const std::string& key) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto it = entries_.try_emplace(key).first;
  Entry& e = it->second;
  if (e.depth > 0 && e.owner != me) {
    ++e.waiters;
    e.cv.wait(lock, [&] { return e.depth == 0; });
    --e.waiters;
  }
  e.owner = me;
  ++e.depth;
  return Guard(this, it);
}

std::size_t KeyedLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void KeyedLocks::unlock(Map::iterator it) {
  std::lock_guard lock(mutex_);
  Entry& e = it->second;
  if (--e.depth > 0) return;
  e.owner = {};
  // waiters counts the blocked threads that still refer to this entry, so it may be erased only at
  // zero; otherwise one of them is woken.
  if (e.waiters == 0) {
    entries_.erase(it);
  } else {
    e.cv.notify_one();
  }
}

}  // namespace tovrel::runtime
