#pragma once
// The monotonic clock that timed code takes as a dependency, and whole-millisecond durations.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tovrel::runtime {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

// Whole milliseconds; a negative span gives 0.
inline std::uint64_t whole_ms(std::chrono::steady_clock::duration span) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tovrel::runtime
