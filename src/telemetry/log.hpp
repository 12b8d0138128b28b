#pragma once
// Logging facade: every module logs through these calls; the layers (console, file, database,
// error report) are installed once at start and receive each event that passes the filter.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tovrel::telemetry {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

// A field recorded from an error value (its text form) rather than from plain text.
struct ErrorValue {
  std::string text;
};
// A field recorded from a value's debug form.
struct DebugValue {
  std::string text;
};

using FieldValue =
    std::variant<std::int64_t, std::uint64_t, double, bool, std::string, ErrorValue, DebugValue>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, float v) : name(std::move(n)), value(static_cast<double>(v)) {}
  Field(std::string n, ErrorValue v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, DebugValue v) : name(std::move(n)), value(std::move(v)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
      Field(std::string n, T v)
      : name(std::move(n)), value(static_cast<std::int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      Field(std::string n, T v)
      : name(std::move(n)), value(static_cast<std::uint64_t>(v)) {}
};

// Field whose value is an error's text form.
inline Field error_field(std::string name, std::string text) {
  return Field(std::move(name), ErrorValue{std::move(text)});
}

// Plain text of a field value (numbers in decimal, bools as true/false).
std::string value_text(const FieldValue& value);

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
  // Source of the logging call (static storage; "" and 0 when unknown).
  const char* file = "";
  std::uint32_t line = 0;

  const Field* find(std::string_view name) const;
};

class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event) = 0;
};

// The global filter: decides per level and target whether an event is built at all.
using Filter = std::function<bool(Level, std::string_view target)>;

// Installs the filter (default: everything from INFO up passes).
void set_filter(Filter filter);
// Adds a layer for the rest of the process (the tests' support removes one by its id).
std::uint64_t add_layer(std::shared_ptr<Layer> layer);

// Cheap test so call sites can skip building expensive messages.
bool enabled(Level level, std::string_view target);

// Message and text fields pass through redact_secrets (log_redact.hpp) before any layer sees them.
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {},
         std::source_location where = std::source_location::current());
void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
         std::source_location where = std::source_location::current());

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Trace, t, m, f, w);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Debug, t, m, f, w);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location w = std::source_location::current()) {
  log(Level::Info, t, m, f, w);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                 std::source_location w = std::source_location::current()) {
  log(Level::Warn, t, m, f, w);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {},
                  std::source_location w = std::source_location::current()) {
  log(Level::Error, t, m, f, w);
}

// While alive on a thread, events logged from that thread reach no layer. Writer threads of
// the layers use it so a failure they log cannot feed back into their own queue.
class ThreadSilence {
 public:
  ThreadSilence();
  ~ThreadSilence();
  ThreadSilence(const ThreadSilence&) = delete;
  ThreadSilence& operator=(const ThreadSilence&) = delete;
  static bool active();

 private:
  bool previous_;
};

// Test layer: keeps every event it receives.
class CaptureLayer : public Layer {
 public:
  void on_event(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message contains `needle`.
  std::vector<Event> matching(std::string_view needle) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tovrel::telemetry
