#pragma once
// The closing log line of a timed command: done, or slower than its limit.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovrel::interface::monitoring {

// "<command> concluído", or "<command> demorou mais de <limit>ms" once elapsed exceeds it.
inline std::string timing_message(std::string_view command, std::uint64_t elapsed_ms,
                                  std::uint64_t limit_ms) {
  if (elapsed_ms > limit_ms) return fmt::format("{} demorou mais de {}ms", command, limit_ms);
  return fmt::format("{} concluído", command);
}

inline bool is_slow(std::uint64_t elapsed_ms, std::uint64_t limit_ms) {
  return elapsed_ms > limit_ms;
}

}  // namespace tovrel::interface::monitoring
