#include "runtime/spawn.hpp"

#include <system_error>
#include <thread>

#include "runtime/spawn_pool.hpp"
#include "runtime/thread.hpp"

namespace tovrel::runtime {

detail::SpawnPool& detail::spawn_pool(bool lowered) {
  static auto* normal = new SpawnPool(false);
  static auto* below = new SpawnPool(true);
  return lowered ? *below : *normal;
}

namespace {

using detail::SpawnPool;
using detail::SpawnTask;

constexpr std::string_view kIdleName = "tovrel-pool";

// Runs on a pool thread, counted as idle from its start.
void worker(SpawnPool& pool) {
  if (pool.lowered) mark_current_thread_weight_lowered();
  set_current_thread_name(kIdleName);
  std::unique_lock lock(pool.mutex);
  for (;;) {
    auto idle_since = std::chrono::steady_clock::now();
    while (pool.queue.empty()) {
      if (pool.work.wait_until(lock, idle_since + pool.idle_timeout) == std::cv_status::timeout &&
          pool.queue.empty() &&
          std::chrono::steady_clock::now() >= idle_since + pool.idle_timeout) {
        --pool.idle;
        --pool.threads;
        return;
      }
    }
    SpawnTask task = std::move(pool.queue.front());
    pool.queue.pop_front();
    --pool.idle;
    lock.unlock();
    set_current_thread_name(task.name);
    run_guarded(task.name, task.fn);
    task = {};
    set_current_thread_name(kIdleName);
    lock.lock();
    ++pool.idle;
  }
}

void drain_inline(SpawnPool& pool) {
  std::unique_lock lock(pool.mutex);
  while (pool.threads == 0 && !pool.queue.empty()) {
    SpawnTask task = std::move(pool.queue.front());
    pool.queue.pop_front();
    lock.unlock();
    run_guarded(task.name, task.fn);
    lock.lock();
  }
}

void submit(SpawnPool& pool, SpawnTask task) {
  std::unique_lock lock(pool.mutex);
  pool.queue.push_back(std::move(task));
  // Every idle thread takes exactly one queued task; start one more when they do not cover the
  // queue.
  if (pool.queue.size() > pool.idle) {
    ++pool.idle;
    ++pool.threads;
    try {
      std::thread([&pool] { worker(pool); }).detach();
    } catch (const std::system_error& e) {
      --pool.idle;
      --pool.threads;
      const bool none = pool.threads == 0;
      lock.unlock();
      report_failure(kIdleName, e.what());
      // No thread at all would ever pick it up: run it here rather than lose it.
      if (none) drain_inline(pool);
      return;
    }
  }
  lock.unlock();
  pool.work.notify_one();
}

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  submit(detail::spawn_pool(current_thread_weight_lowered()),
         SpawnTask{std::move(name), std::move(fn)});
}

}  // namespace tovrel::runtime
