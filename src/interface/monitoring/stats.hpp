#pragma once
// The monitoring statistics the interface shows: the counters over every monitored file or one
// target's, with their duration in the debug log, and the per-target counts of a target list.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "database/repositories/monitor.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::monitoring {

inline constexpr std::uint64_t kSlowStatsMs = 100;

std::expected<database::repositories::MonitorStats, shared::AppError> get_all_monitor_stats();
// All zeros for a target without a live monitoring.
std::expected<database::repositories::MonitorStats, shared::AppError> get_monitor_stats(
    const std::string& target_id);

// One element per listed target that has a targets row; an empty list reads nothing.
std::expected<std::vector<database::repositories::TargetStats>, shared::AppError> get_targets_stats(
    const std::vector<std::string>& target_ids);

}  // namespace tovrel::interface::monitoring
