#pragma once
// The error-report event model (the fields the service's event protocol carries) and its
// JSON form.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::observability {

enum class ReportLevel { Debug, Info, Warning, Error, Fatal };

std::string_view level_text(ReportLevel level);  // "debug" .. "fatal"

struct ExceptionValue {
  std::string type;
  std::optional<std::string> value;
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
};

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp;
  std::string category;
  std::string message;
  ReportLevel level = ReportLevel::Info;
  nlohmann::json data = nlohmann::json::object();
};

struct ReportEvent {
  std::string event_id;  // 32 lower-case hex digits; filled at capture when empty
  std::chrono::system_clock::time_point timestamp;
  ReportLevel level = ReportLevel::Error;
  std::optional<std::string> message;
  std::vector<ExceptionValue> exceptions;
  std::optional<std::string> logger;
  std::optional<std::string> transaction;
  std::optional<std::string> culprit;
  std::optional<User> user;
  std::map<std::string, nlohmann::json> contexts;  // each an object
  std::map<std::string, nlohmann::json> extra;
  std::map<std::string, std::string> tags;
  std::vector<std::string> fingerprint;
  std::vector<Breadcrumb> breadcrumbs;
  std::optional<std::string> release;
  std::optional<std::string> environment;
};

// RFC 3339 UTC with microseconds and "Z", as the service's timestamps are written.
std::string protocol_timestamp(std::chrono::system_clock::time_point t);

// The event payload as sent. Texts that are not valid UTF-8 are replaced, never thrown on.
nlohmann::json to_json(const ReportEvent& event);

}  // namespace tovrel::observability
