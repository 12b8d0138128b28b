#pragma once
// Installs the process-wide log stack: global filter, console, error-report slot, database log
// layer and the daily file.
#include <chrono>
#include <memory>

#include "telemetry/log.hpp"

namespace tovrel::telemetry_stack {

inline constexpr const char* kTelemetryTarget = "app::telemetry";

// Once per process, before anything else logs; the stack lives until the process ends.
void init();

// Waits, at most `timeout` in all, until the file and database writers have written what was
// logged so far; false when they did not in time.
bool flush(std::chrono::milliseconds timeout);

// Fills the error-report slot, which sees every event that passes the filter after the console
// and before the database layer. May be called before or after init; null empties the slot.
void set_report_layer(std::shared_ptr<telemetry::Layer> layer);

}  // namespace tovrel::telemetry_stack
