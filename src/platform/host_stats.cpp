/*
 * Turns the text of two /proc files into per-processor usage and memory figures. The parsers work
 * on plain text through a small word and line reader, and HostSampler feeds them from its source
 * on each refresh. Usage is a difference between two readings, so the sampler keeps the last
 * counters, and the first refresh reports 0 for each processor.
 */
#include "platform/host_stats.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <utility>

namespace tovrel::platform {
namespace {

// Takes the next word off the front of rest, so repeated calls walk along a line: "cpu0  12 5"
// yields "cpu0" and leaves "  12 5". An empty word means the line is used up.
std::string_view next_word(std::string_view& rest) {
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = std::min(rest.find_first_of(" \t"), rest.size());
  const auto word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

std::optional<std::uint64_t> to_number(std::string_view word) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits: "12kB" is refused, as are an empty word and a number too large
  // for 64 bits.
  if (ec != std::errc() || ptr != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    // A last line without a newline has no character to skip, so the cut is capped at what is
    // left.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copied to the end of the stream without asking for a size, since files under /proc report 0.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::uint64_t saturating_minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<CpuTicks> parse_proc_stat(std::string_view text) {
  std::vector<CpuTicks> cpus;
  for_each_line(text, [&](std::string_view line) {
    const auto name = next_word(line);
    // The aggregate row "cpu" falls out by its length, and other names starting with "cpu" because
    // what follows is not a number.
    if (name.size() <= 3 || name.substr(0, 3) != "cpu" || !to_number(name.substr(3))) return;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    std::vector<std::uint64_t> counters;
    // Stopping at eight keeps the guest columns out of the total, where they would count twice.
    while (counters.size() < 8) {
      const auto word = next_word(line);
      if (word.empty()) break;
      const auto value = to_number(word);
      if (!value) break;
      counters.push_back(*value);
    }
    if (counters.size() < 4) return;
    CpuTicks ticks;
    for (const auto c : counters) ticks.total += c;
    // iowait is the fifth counter and may be missing. "cpu0 10 0 5 80 5 0 0 0" gives total 100 and
    // idle 85.
    ticks.idle = counters[3] + (counters.size() > 4 ? counters[4] : 0);
    cpus.push_back(ticks);
  });
  return cpus;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total_kib, available_kib;
  for_each_line(text, [&](std::string_view line) {
    const auto key = next_word(line);
    auto* slot = key == "MemTotal:"       ? &total_kib
                 : key == "MemAvailable:" ? &available_kib
                                          : nullptr;
    // Only the number after the key is read; the unit behind it is ignored and the value taken as
    // KiB.
    if (slot != nullptr) *slot = to_number(next_word(line));
  });
  if (!total_kib || !available_kib) return std::nullopt;
  return MemoryFigures{*total_kib * 1024, saturating_minus(*total_kib, *available_kib) * 1024};
}

HostStatsSource proc_files() {
  return {[] { return read_file("/proc/stat"); }, [] { return read_file("/proc/meminfo"); }};
}

HostSampler::HostSampler(HostStatsSource source) : source_(std::move(source)) {}

void HostSampler::refresh() {
  const auto stat = source_.proc_stat ? source_.proc_stat() : std::nullopt;
  auto current = stat ? parse_proc_stat(*stat) : std::vector<CpuTicks>{};
  usage_.assign(current.size(), 0.0f);
  for (std::size_t i = 0; i < current.size() && i < previous_.size(); ++i) {
    // A counter that went backwards counts as no movement instead of wrapping to a huge number.
    // Going from total 100, idle 85 to total 200, idle 145 gives 100 ticks, 60 of them idle, so 40
    // percent.
    const auto total = saturating_minus(current[i].total, previous_[i].total);
    const auto idle = saturating_minus(current[i].idle, previous_[i].idle);
    if (total == 0) continue;
    usage_[i] =
        static_cast<float>(saturating_minus(total, idle)) / static_cast<float>(total) * 100.0f;
  }
  // Replaced only after the loop has used the old counters. A failed reading stores an empty list,
  // so the refresh after it starts again from 0.
  previous_ = std::move(current);

  const auto meminfo = source_.meminfo ? source_.meminfo() : std::nullopt;
  const auto figures = meminfo ? parse_meminfo(*meminfo) : std::nullopt;
  memory_ = figures.value_or(MemoryFigures{});
}

}  // namespace tovrel::platform
