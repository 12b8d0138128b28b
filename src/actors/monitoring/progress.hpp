#pragma once
// The "monitoring-progress" event: how the start of a monitoring is advancing, for the
// interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/app_handle.hpp"

namespace tovrel::actors::monitoring {

inline constexpr const char* kMonitoringProgressEvent = "monitoring-progress";

// Sends {target_id, phase, message} and then each counter the caller knows, in the order
// folders_total, folders_synced, midias_synced. Best effort: a failure is ignored, unlogged.
void emit_monitoring_progress(const std::shared_ptr<platform::AppHandle>& app,
                              std::string_view target_id, std::string_view phase,
                              std::string_view message,
                              std::optional<std::uint64_t> folders_total = std::nullopt,
                              std::optional<std::uint64_t> folders_synced = std::nullopt,
                              std::optional<std::uint64_t> midias_synced = std::nullopt);

}  // namespace tovrel::actors::monitoring
