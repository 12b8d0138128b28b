#pragma once
// A flush scheduler on a virtual clock: delayed tasks run on the test thread when the clock
// is advanced past their time. As on the spawn pool, a task reads its delay when it starts
// waiting, not when it is scheduled: tasks start at start_waiting() or the next advance().
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "modules/i18n/i18n.hpp"
#include "modules/notifications/manager.hpp"

namespace tovrel::test {

class ManualFlushScheduler : public modules::notifications::FlushScheduler {
 public:
  void schedule(std::function<std::chrono::milliseconds()> delay,
                std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    ++scheduled_;
    unstarted_.push_back({std::move(delay), std::move(task)});
    changed_.notify_all();
  }

  // The scheduled tasks start waiting now: each reads its delay.
  void start_waiting() {
    std::lock_guard lock(mutex_);
    start_locked();
  }

  // Starts the waiting tasks, moves the clock forward and runs, in time order, every task that
  // has come due.
  void advance(std::chrono::milliseconds by) {
    std::unique_lock lock(mutex_);
    start_locked();
    const auto until = now_ + by;
    while (true) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->due <= until && (next == pending_.end() || it->due < next->due)) next = it;
      }
      if (next == pending_.end()) break;
      now_ = std::max(now_, next->due);
      auto task = std::move(next->task);
      pending_.erase(next);
      lock.unlock();
      task();
      lock.lock();
    }
    now_ = until;
  }

  // Tasks scheduled and not yet run, started or not.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size() + unstarted_.size();
  }
  // Every delay read so far, in the order the tasks started.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  // Waits until `count` tasks were scheduled in total (adds that run on other threads).
  bool wait_for_scheduled(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return scheduled_ >= count; });
  }

 private:
  struct Pending {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  struct Unstarted {
    std::function<std::chrono::milliseconds()> delay;
    std::function<void()> task;
  };

  void start_locked() {
    for (auto& u : unstarted_) {
      const auto wait = u.delay();
      delays_.push_back(wait);
      pending_.push_back({now_ + wait, std::move(u.task)});
    }
    unstarted_.clear();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<Pending> pending_;
  std::vector<Unstarted> unstarted_;
  std::vector<std::chrono::milliseconds> delays_;
  std::size_t scheduled_ = 0;
};

// Sets the interface language for the rest of the scope.
class ScopedLocale {
 public:
  explicit ScopedLocale(std::string code) { saved_ = swap(std::move(code)); }
  ~ScopedLocale() { swap(saved_); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  static std::string swap(std::string code) {
    auto& locale = modules::i18n::APP_LOCALE();
    std::unique_lock lock(locale.mutex);
    std::swap(locale.code, code);
    return code;
  }
  std::string saved_;
};

}  // namespace tovrel::test
