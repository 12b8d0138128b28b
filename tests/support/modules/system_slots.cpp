/*
 * Swaps the input of two shared parts, each under its own mutex, and drops what was gathered from
 * the previous input.
 */
#include "support/modules/system_slots.hpp"

#include <mutex>
#include <utility>

namespace tovrel::modules::system {

void set_host_stats_source(platform::HostStatsSource source) {
  auto& slot = detail::SYSTEM();
  std::lock_guard lock(slot.mutex);
  slot.sampler.emplace(std::move(source));
}

void set_disk_alert_clock(runtime::MonotonicClock clock) {
  auto& streak = detail::disk_alert_streak();
  std::lock_guard lock(streak.mutex);
  streak.clock = std::move(clock);
  // A time point taken from the old clock cannot be compared with the new one's.
  streak.first_success.reset();
}

}  // namespace tovrel::modules::system
