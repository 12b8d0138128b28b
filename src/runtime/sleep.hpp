#pragma once
// Waits that wake early on stop, and the plain sleep modules take as an injectable dependency.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tovrel::runtime {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// False when stop was requested before the time ran out.
inline bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// Sleeps the whole duration, resuming for the remainder when interrupted.
inline void sleep_plain(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (auto now = std::chrono::steady_clock::now(); now < deadline;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(deadline - now);
  }
}

}  // namespace tovrel::runtime
