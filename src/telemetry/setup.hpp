#pragma once
// Installs the process-wide log stack: global filter, console, error-report slot, database log
// layer and the daily file.
#include <memory>

#include "telemetry/log.hpp"

namespace tovrel::telemetry {

inline constexpr const char* kTelemetryTarget = "app::telemetry";

// Once per process, before anything else logs; the stack lives until the process ends.
void init();

// Fills the error-report slot, which sees every event that passes the filter after the console
// and before the database layer. May be called before or after init; null empties the slot.
void set_report_layer(std::shared_ptr<Layer> layer);

}  // namespace tovrel::telemetry
