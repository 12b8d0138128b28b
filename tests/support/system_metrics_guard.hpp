#pragma once
// Puts the process-wide load figures and their sampler back as a test found them, so a later
// test in the same process still sees the state before any sample.
#include <cstdint>

#include "modules/system/metrics.hpp"
#include "platform/host_stats.hpp"
#include "support/modules/system_slots.hpp"

namespace tovrel::test {

class SystemMetricsGuard {
 public:
  SystemMetricsGuard() = default;
  SystemMetricsGuard(const SystemMetricsGuard&) = delete;
  SystemMetricsGuard& operator=(const SystemMetricsGuard&) = delete;
  ~SystemMetricsGuard() {
    modules::system::set_host_stats_source(platform::proc_files());
    modules::system::CPU_USAGE.store(cpu_);
    modules::system::RAM_USAGE.store(ram_);
  }

 private:
  std::uint64_t cpu_ = modules::system::CPU_USAGE.load();
  std::uint64_t ram_ = modules::system::RAM_USAGE.load();
};

}  // namespace tovrel::test
