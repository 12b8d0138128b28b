#pragma once
// The state of the shared task pool behind spawn(). Only spawn.cpp and the tests' support
// (tests/support/runtime) reach it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/spawn.hpp"

namespace tovrel::runtime::detail {

struct SpawnTask {
  std::string name;
  std::function<void()> fn;
};

// Everything below `mutex` is read and written under it; `work` wakes idle threads.
struct SpawnPool {
  explicit SpawnPool(bool lowered_weight) : lowered(lowered_weight) {}

  const bool lowered;  // its threads run at the upload workers' lowered weight
  std::mutex mutex;
  std::condition_variable work;
  std::deque<SpawnTask> queue;
  std::size_t threads = 0;  // alive pool threads
  std::size_t idle = 0;     // of which waiting for work
  std::chrono::milliseconds idle_timeout = kDefaultSpawnIdleTimeout;
};

// Leaked on purpose: their threads are detached and must never be joined at exit. A new thread
// inherits the weight of the thread that starts it, so the threads started for lowered threads
// (upload workers) form a pool of their own: the others' tasks never run at the lowered weight.
SpawnPool& spawn_pool(bool lowered);

}  // namespace tovrel::runtime::detail
