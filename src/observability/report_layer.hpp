#pragma once
// The error-report layer of the log stack: ERROR events become error reports carrying their
// named fields as one object context; INFO and WARN events become breadcrumbs.
#include <nlohmann/json.hpp>
#include <string_view>

#include "telemetry/log.hpp"

namespace tovrel::observability {

// The context under which a report carries the named fields of the log event it came from.
inline constexpr std::string_view kFieldsContext = "log_fields";

// The named fields of a log event as one JSON object keyed by field name.
nlohmann::json fields_object(const telemetry::Event& event);

class ReportLayer : public telemetry::Layer {
 public:
  void on_event(const telemetry::Event& event) override;
};

}  // namespace tovrel::observability
