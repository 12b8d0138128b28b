#pragma once
// The host's processor and memory load from /proc/stat and /proc/meminfo. Usage per processor is
// measured between two readings, so the sampler keeps the previous one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::platform {

// Tick counters of one processor: all of them, and those spent idle (idle and iowait).
struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // MemTotal - MemAvailable
};

// The "cpuN" rows in order; the "cpu" aggregate row and rows with fewer than four counters are
// left out.
std::vector<CpuTicks> parse_proc_stat(std::string_view text);
// None when MemTotal or MemAvailable is missing or unreadable.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// Where the two texts come from: the real files, or canned text in tests. None when unreadable.
struct HostStatsSource {
  std::function<std::optional<std::string>()> proc_stat;
  std::function<std::optional<std::string>()> meminfo;
};
HostStatsSource proc_files();

class HostSampler {
 public:
  explicit HostSampler(HostStatsSource source = proc_files());

  // Reads both texts again.
  void refresh();
  // Percent busy of each processor since the previous refresh: 0 for a processor without an
  // earlier reading (the first refresh) or whose counters did not move.
  const std::vector<float>& cpu_usage() const { return usage_; }
  // Zero figures when the last reading failed.
  MemoryFigures memory() const { return memory_; }

 private:
  HostStatsSource source_;
  std::vector<CpuTicks> previous_;
  std::vector<float> usage_;
  MemoryFigures memory_;
};

}  // namespace tovrel::platform
