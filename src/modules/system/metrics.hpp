#pragma once
// The machine's processor and memory load for the tray, sampled on demand and kept in two
// process-wide values that readers load without a lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "platform/host_stats.hpp"

namespace tovrel::modules::system {

// Hundredths of a percent (0 to 10,000); 0 until the first sample.
inline constinit std::atomic<std::uint64_t> CPU_USAGE{0};
inline constinit std::atomic<std::uint64_t> RAM_USAGE{0};

// Takes one sample of both and stores them. Processor load is measured against the previous
// call, so the first call stores 0 for it.
void update_system_metrics();

// Mean of the per-processor percentages times 100, truncated; 0 with no processor.
std::uint64_t cpu_usage_value(std::span<const float> per_processor);
// used / total in hundredths of a percent, truncated; 0 when total is 0.
std::uint64_t ram_usage_value(std::uint64_t used, std::uint64_t total);

namespace detail {
// The sampler update_system_metrics reads through, made on its first call (the tests' support
// puts one of another source there).
struct SamplerSlot {
  std::mutex mutex;
  std::optional<platform::HostSampler> sampler;
};
SamplerSlot& SYSTEM();
}  // namespace detail

}  // namespace tovrel::modules::system
