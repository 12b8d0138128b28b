/*
 * Samples processor and memory load under the slot's mutex, reduces both to whole hundredths of a
 * percent, and publishes them through two atomics once the mutex is released. The two stores are
 * separate, so a reader may briefly see a new processor figure beside an old memory figure.
 */
#include "modules/system/metrics.hpp"

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

namespace tovrel::modules::system {

// Created on the first call and kept for the life of the process.
detail::SamplerSlot& detail::SYSTEM() {
  static auto* slot = new SamplerSlot;
  return *slot;
}

std::uint64_t cpu_usage_value(std::span<const float> per_processor) {
  if (per_processor.empty()) return 0;
  float sum = 0.0f;
  for (const float usage : per_processor) sum += usage;
  const float value = sum / static_cast<float>(per_processor.size()) * 100.0f;
  // NaN compares false with everything, so it needs its own test; converting it or a negative to
  // unsigned would be undefined.
  if (std::isnan(value) || value <= 0.0f) return 0;
  return static_cast<std::uint64_t>(value);
}

std::uint64_t ram_usage_value(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  // 3 GiB used of 8 GiB gives 0.375, stored as 3750, meaning 37.50%.
  const double value = static_cast<double>(used) / static_cast<double>(total) * 100.0 * 100.0;
  if (std::isnan(value) || value <= 0.0) return 0;
  return static_cast<std::uint64_t>(value);
}

void update_system_metrics() {
  std::uint64_t cpu = 0, ram = 0;
  {
    auto& slot = detail::SYSTEM();
    std::lock_guard lock(slot.mutex);
    if (!slot.sampler) slot.sampler.emplace();
    slot.sampler->refresh();
    cpu = cpu_usage_value(slot.sampler->cpu_usage());
    const auto memory = slot.sampler->memory();
    ram = ram_usage_value(memory.used_bytes, memory.total_bytes);
  }
  CPU_USAGE.store(cpu);
  RAM_USAGE.store(ram);
}

}  // namespace tovrel::modules::system
