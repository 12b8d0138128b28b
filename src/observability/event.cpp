/*
 * Turns a report event into the JSON payload of the event protocol. to_json writes the id,
 * timestamp, platform and level unconditionally and leaves out absent optionals and empty
 * containers, so the receiver sees no null placeholders. Breadcrumbs go through breadcrumb_json,
 * and both levels of the payload share level_text and protocol_timestamp, which keeps their level
 * names and time format the same.
 */
#include "observability/event.hpp"

#include "shared/time.hpp"

namespace tovrel::observability {

std::string_view level_text(ReportLevel level) {
  switch (level) {
    case ReportLevel::Debug: return "debug";
    case ReportLevel::Info: return "info";
    case ReportLevel::Warning: return "warning";
    case ReportLevel::Error: return "error";
    case ReportLevel::Fatal: return "fatal";
  }
  // Reached only by a value that is none of the enumerators, for example one made by a cast; it
  // then reads as "error".
  return "error";
}

std::string protocol_timestamp(std::chrono::system_clock::time_point t) {
  return shared::format_rfc3339_micros_z(t);
}

namespace {

nlohmann::json breadcrumb_json(const Breadcrumb& b) {
  nlohmann::json out = {{"timestamp", protocol_timestamp(b.timestamp)},
                        {"type", "default"},
                        {"category", b.category},
                        {"message", b.message},
                        {"level", level_text(b.level)}};
  // Data that is null, an array or an empty object is left out, so "data" is a non-empty object
  // whenever it appears.
  if (b.data.is_object() && !b.data.empty()) out["data"] = b.data;
  return out;
}

}  // namespace

nlohmann::json to_json(const ReportEvent& e) {
  nlohmann::json out = nlohmann::json::object();
  out["event_id"] = e.event_id;
  out["timestamp"] = protocol_timestamp(e.timestamp);
  out["platform"] = "native";
  out["level"] = level_text(e.level);
  // A braced list holding one key and value pair becomes a JSON object, here {"formatted": text},
  // not an array.
  if (e.message) out["message"] = {{"formatted", *e.message}};
  if (!e.exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& x : e.exceptions) {
      nlohmann::json v = {{"type", x.type}};
      if (x.value) v["value"] = *x.value;
      values.push_back(std::move(v));
    }
    // The list sits under a "values" key instead of directly under "exception"; breadcrumbs below
    // take the same shape.
    out["exception"] = {{"values", std::move(values)}};
  }
  if (e.logger) out["logger"] = *e.logger;
  if (e.transaction) out["transaction"] = *e.transaction;
  if (e.culprit) out["culprit"] = *e.culprit;
  // A user that is present but has no id, email or username still yields an empty "user" object.
  if (e.user) {
    nlohmann::json u = nlohmann::json::object();
    if (e.user->id) u["id"] = *e.user->id;
    if (e.user->email) u["email"] = *e.user->email;
    if (e.user->username) u["username"] = *e.user->username;
    out["user"] = std::move(u);
  }
  if (!e.contexts.empty()) {
    nlohmann::json c = nlohmann::json::object();
    for (const auto& [name, value] : e.contexts) c[name] = value;
    out["contexts"] = std::move(c);
  }
  if (!e.extra.empty()) {
    nlohmann::json x = nlohmann::json::object();
    for (const auto& [name, value] : e.extra) x[name] = value;
    out["extra"] = std::move(x);
  }
  if (!e.tags.empty()) out["tags"] = e.tags;
  if (!e.fingerprint.empty()) out["fingerprint"] = e.fingerprint;
  if (!e.breadcrumbs.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& b : e.breadcrumbs) values.push_back(breadcrumb_json(b));
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (e.release) out["release"] = *e.release;
  if (e.environment) out["environment"] = *e.environment;
  return out;
}

}  // namespace tovrel::observability
