#pragma once
// The tests' way into the system module's process-wide parts; defined here, never in the program.
#include "modules/system/disk_alert.hpp"
#include "modules/system/metrics.hpp"
#include "platform/host_stats.hpp"
#include "runtime/clock.hpp"

namespace tovrel::modules::system {

// Replaces the sampler with one reading from `source`, forgetting the previous reading.
void set_host_stats_source(platform::HostStatsSource source);
// The clock the disk alert's clearing is measured with (empty: the steady clock); forgets the
// streak so far.
void set_disk_alert_clock(runtime::MonotonicClock clock);

}  // namespace tovrel::modules::system
