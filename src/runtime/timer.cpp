#include "runtime/timer.hpp"

#include <algorithm>
#include <utility>

#include "runtime/thread.hpp"

namespace tovrel::runtime {

Executor::Executor(std::string name, std::size_t threads)
    : queue_(Channel<std::function<void()>>::create()) {
  threads_.reserve(std::max<std::size_t>(threads, 1));
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.push_back(start_thread(name, [queue = queue_, name](std::stop_token) {
      while (auto fn = queue->recv()) {
        run_guarded(name, *fn);
      }
    }));
  }
}

Executor::~Executor() { shutdown(); }

bool Executor::post(std::function<void()> fn) { return queue_->send(std::move(fn)); }

void Executor::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  queue_->close();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    // The last owner of what holds the executor may let go on one of its own threads: that one
    // cannot join itself, and ends by itself once its task returns (it owns the queue it reads).
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

Timer::Timer(std::string name, std::shared_ptr<Executor> executor)
    : executor_(std::move(executor)) {
  thread_ = start_thread(std::move(name), [this](std::stop_token stop) { run(stop); });
}

Timer::~Timer() { stop(); }

bool Timer::later(const Entry& a, const Entry& b) {
  if (a.due != b.due) return a.due > b.due;
  return a.id > b.id;
}

Timer::Id Timer::schedule_at(Clock::time_point due, std::function<void()> fn) {
  Id id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return 0;
    id = next_id_++;
    heap_.push_back(Entry{due, id, std::move(fn)});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  changed_.notify_all();
  return id;
}

Timer::Id Timer::schedule_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  return schedule_at(Clock::now() + delay, std::move(fn));
}

bool Timer::cancel(Id id) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(heap_.begin(), heap_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == heap_.end()) return false;
  heap_.erase(it);
  std::make_heap(heap_.begin(), heap_.end(), later);
  return true;
}

void Timer::stop() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(heap_);
  }
  thread_.request_stop();
  changed_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The dropped work is destroyed here, outside the lock: its captures may schedule again.
}

std::size_t Timer::pending() const {
  std::lock_guard lock(mutex_);
  return heap_.size();
}

void Timer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (heap_.empty()) {
      changed_.wait(lock, stop, [&] { return !heap_.empty(); });
      continue;
    }
    const auto due = heap_.front().due;
    if (Clock::now() < due) {
      // Wakes for an earlier entry, a stop, or the deadline.
      changed_.wait_until(lock, stop, due,
                          [&] { return heap_.empty() || heap_.front().due < due; });
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Entry entry = std::move(heap_.back());
    heap_.pop_back();
    lock.unlock();
    executor_->post(std::move(entry.fn));
    entry.fn = nullptr;
    lock.lock();
  }
}

}  // namespace tovrel::runtime
