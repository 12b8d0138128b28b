#pragma once
// A flush scheduler on a virtual clock: delayed tasks run on the test thread when the clock
// is advanced past their time.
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
    const auto wait = delay();
    delays_.push_back(wait);
    pending_.push_back({now_ + wait, std::move(task)});
    changed_.notify_all();
  }

  // Moves the clock forward and runs, in time order, every task that has come due.
  void advance(std::chrono::milliseconds by) {
    std::unique_lock lock(mutex_);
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

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Every delay asked for so far, in order.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  // Waits until `count` tasks were scheduled in total (adds that run on other threads).
  bool wait_for_scheduled(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return delays_.size() >= count; });
  }

 private:
  struct Pending {
    std::chrono::milliseconds due;
    std::function<void()> task;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::vector<Pending> pending_;
  std::vector<std::chrono::milliseconds> delays_;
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
