#include "runtime/spawn.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "runtime/thread.hpp"

namespace tovrel::runtime {
namespace {

constexpr std::string_view kIdleName = "tovrel-pool";

struct Task {
  std::string name;
  std::function<void()> fn;
};

class Pool {
 public:
  explicit Pool(bool lowered) : lowered_(lowered) {}

  void submit(Task task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Every idle thread takes exactly one queued task; start one more when they do not cover the
    // queue.
    if (queue_.size() > idle_) {
      ++idle_;
      ++threads_;
      try {
        std::thread([this] { worker(); }).detach();
      } catch (const std::system_error& e) {
        --idle_;
        --threads_;
        const bool none = threads_ == 0;
        lock.unlock();
        report_failure(kIdleName, e.what());
        // No thread at all would ever pick it up: run it here rather than lose it.
        if (none) drain_inline();
        return;
      }
    }
    lock.unlock();
    work_.notify_one();
  }

  void set_idle_timeout(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex_);
      idle_timeout_ = timeout;
    }
    work_.notify_all();
  }

  SpawnPoolStats stats() {
    std::lock_guard lock(mutex_);
    return {threads_, idle_, queue_.size()};
  }

 private:
  // Runs on a pool thread, counted as idle from its start.
  void worker() {
    if (lowered_) mark_current_thread_weight_lowered();
    set_current_thread_name(kIdleName);
    std::unique_lock lock(mutex_);
    for (;;) {
      auto idle_since = std::chrono::steady_clock::now();
      while (queue_.empty()) {
        if (work_.wait_until(lock, idle_since + idle_timeout_) == std::cv_status::timeout &&
            queue_.empty() && std::chrono::steady_clock::now() >= idle_since + idle_timeout_) {
          --idle_;
          --threads_;
          return;
        }
      }
      Task task = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lock.unlock();
      set_current_thread_name(task.name);
      run_guarded(task.name, task.fn);
      task = {};
      set_current_thread_name(kIdleName);
      lock.lock();
      ++idle_;
    }
  }

  void drain_inline() {
    std::unique_lock lock(mutex_);
    while (threads_ == 0 && !queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(task.name, task.fn);
      lock.lock();
    }
  }

  const bool lowered_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::chrono::milliseconds idle_timeout_ = kDefaultSpawnIdleTimeout;
};

// Leaked on purpose: their threads are detached and must never be joined at exit. A new thread
// inherits the weight of the thread that starts it, so the threads started for lowered threads
// (upload workers) form a pool of their own: the others' tasks never run at the lowered weight.
Pool& pool(bool lowered) {
  static auto* normal = new Pool(false);
  static auto* below = new Pool(true);
  return lowered ? *below : *normal;
}

Pool& pool() { return pool(current_thread_weight_lowered()); }

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  pool().submit(Task{std::move(name), std::move(fn)});
}

void set_spawn_idle_timeout(std::chrono::milliseconds timeout) {
  pool(false).set_idle_timeout(timeout);
  pool(true).set_idle_timeout(timeout);
}

SpawnPoolStats spawn_pool_stats() {
  const auto normal = pool(false).stats();
  const auto below = pool(true).stats();
  return {normal.threads + below.threads, normal.idle + below.idle, normal.queued + below.queued};
}

}  // namespace tovrel::runtime
