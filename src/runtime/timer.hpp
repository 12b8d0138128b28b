#pragma once
// Delayed work without a thread per wait: one timer thread keeps a heap of deadlines and hands
// each entry, once due, to a small fixed executor. Thousands of pending waits cost one heap
// entry each, and at most the executor's few threads ever run the work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"

namespace tovrel::runtime {

// A fixed number of named threads taking work, in order, from one unbounded channel.
class Executor {
 public:
  Executor(std::string name, std::size_t threads);
  // Runs what is still queued, then joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False once shut down; the work is then dropped. An exception leaving fn is reported.
  bool post(std::function<void()> fn);
  // Refuses new work, lets the threads finish what is queued and joins them. Idempotent. Called
  // from one of the executor's own threads, that thread is not joined: it ends after its task.
  void shutdown();

  std::size_t threads() const { return threads_.size(); }
  std::size_t queued() const { return queue_->size(); }

 private:
  std::shared_ptr<Channel<std::function<void()>>> queue_;
  std::vector<std::jthread> threads_;
  std::mutex shutdown_mutex_;
};

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // Due entries are posted to executor, which must outlive the timer's thread (stop or drop).
  Timer(std::string name, std::shared_ptr<Executor> executor);
  // Stops the thread; entries not yet due are dropped without running.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Entries due at the same instant run in the order they were scheduled. After stop() the
  // entry is dropped and the id is 0.
  Id schedule_at(Clock::time_point due, std::function<void()> fn);
  Id schedule_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // True when the entry was still waiting; it will not run.
  bool cancel(Id id);
  // Ends the thread and drops every waiting entry. Idempotent.
  void stop();

  std::size_t pending() const;

 private:
  struct Entry {
    Clock::time_point due;
    Id id;
    std::function<void()> fn;
  };
  // Min-heap order: earliest deadline first, then the earlier id.
  static bool later(const Entry& a, const Entry& b);
  void run(std::stop_token stop);

  std::shared_ptr<Executor> executor_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Entry> heap_;
  Id next_id_ = 1;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace tovrel::runtime
