/*
 * Routes log events into error reporting by level while the client is active. An ERROR is captured
 * as a report, WARN and INFO are stored as breadcrumbs, and lower levels are ignored. Both paths
 * carry the event's named fields through fields_object.
 */
#include "observability/report_layer.hpp"

#include <memory>

#include "observability/client.hpp"

namespace tovrel::observability {

nlohmann::json fields_object(const telemetry::Event& event) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& field : event.fields) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, telemetry::ErrorValue> ||
                        std::is_same_v<T, telemetry::DebugValue>) {
            // These two wrapper types are stored as their text; other alternatives go to the JSON
            // library unchanged. With a repeated field name the last value wins.
            out[field.name] = v.text;
          } else {
            out[field.name] = v;
          }
        },
        field.value);
  }
  return out;
}

void ReportLayer::on_event(const telemetry::Event& event) {
  if (!is_active()) return;
  switch (event.level) {
    case telemetry::Level::Error: {
      ReportEvent report;
      report.level = ReportLevel::Error;
      report.timestamp = event.time;
      report.message = event.message;
      report.logger = event.target;
      // before_send looks this context up by the same key and reads it only when it is an object,
      // which fields_object guarantees even without fields.
      report.contexts.emplace(std::string(kFieldsContext), fields_object(event));
      capture_event(std::move(report));
      break;
    }
    case telemetry::Level::Warn:
    case telemetry::Level::Info: {
      Breadcrumb crumb;
      crumb.timestamp = event.time;
      crumb.category = event.target;
      crumb.message = event.message;
      crumb.level =
          event.level == telemetry::Level::Warn ? ReportLevel::Warning : ReportLevel::Info;
      crumb.data = fields_object(event);
      add_breadcrumb(std::move(crumb));
      break;
    }
    case telemetry::Level::Debug:
    case telemetry::Level::Trace: break;
  }
}

}  // namespace tovrel::observability
