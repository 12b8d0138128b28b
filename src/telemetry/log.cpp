/*
 * Carries a log call from the filter to the layers. The call first asks enabled(), which checks
 * the thread's silence flag, whether a layer exists and then the filter; only then is the event
 * built, redacted and handed to each layer in turn on the calling thread. Filter and layers live
 * in one shared dispatcher, read under a shared lock and changed under an exclusive one. Since
 * several threads may log at once, a layer has to guard its own state, as the capturing layer does
 * with its mutex.
 */
#include "telemetry/log.hpp"

#include "telemetry/log_dispatcher.hpp"
#include "telemetry/log_redact.hpp"

#include "shared/text.hpp"

#include <atomic>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

namespace tovrel::telemetry {

detail::Dispatcher& detail::dispatcher() {
  static auto* d = new Dispatcher();
  return *d;
}

namespace {

thread_local bool t_silenced = false;

bool default_filter(Level level, std::string_view) { return level >= Level::Info; }

// One redaction step for every sink: no layer may see a signed link or a token.
// Texts are cut after redaction, so a cut never leaves half a secret unrecognised. A value
// that came from outside (an IPC argument) never fills a line beyond the echo limit.
void redact(Event& event) {
  const auto clean = [](std::string& text) {
    redact_secrets_in_place(text);
    shared::cut_echo_in_place(text);
  };
  clean(event.message);
  // Only the values that hold text are cleaned; field names, the target, numbers and bools go out
  // unchanged.
  for (auto& field : event.fields) {
    if (auto* s = std::get_if<std::string>(&field.value)) {
      clean(*s);
    } else if (auto* e = std::get_if<ErrorValue>(&field.value)) {
      clean(e->text);
    } else if (auto* d = std::get_if<DebugValue>(&field.value)) {
      clean(d->text);
    }
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string value_text(const FieldValue& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const ErrorValue& v) const { return v.text; }
    std::string operator()(const DebugValue& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value);
}

// Returns the first field of that name, or null. The pointer refers into this event's own vector,
// so it must not outlive the event or a change to its fields.
const Field* Event::find(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void set_filter(Filter filter) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mutex);
  d.filter = std::move(filter);
}

std::uint64_t add_layer(std::shared_ptr<Layer> layer) {
  auto& d = detail::dispatcher();
  std::unique_lock lock(d.mutex);
  const auto id = d.next_id++;
  d.layers.emplace(id, std::move(layer));
  return id;
}

bool enabled(Level level, std::string_view target) {
  if (t_silenced) return false;
  auto& d = detail::dispatcher();
  std::shared_lock lock(d.mutex);
  if (d.layers.empty()) return false;
  // The filter runs while the shared lock is held, so it must not log, nor call set_filter or
  // add_layer: those would take the same mutex again on this thread.
  return d.filter ? d.filter(level, target) : default_filter(level, target);
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields, std::source_location where) {
  // Tested here too, so a rejected call does not pay for copying the fields into a vector.
  if (!enabled(level, target)) return;
  log(level, target, message, std::vector<Field>(fields), where);
}

void log(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
         std::source_location where) {
  if (!enabled(level, target)) return;
  Event event{level,
              std::string(target),
              std::string(message),
              std::move(fields),
              std::chrono::system_clock::now(),
              where.file_name(),
              static_cast<std::uint32_t>(where.line())};
  redact(event);
  // The copied pointers keep each layer alive through its on_event even if it is taken out of the
  // map meanwhile. The map is ordered by id, so layers are called in the order they were added.
  std::vector<std::shared_ptr<Layer>> layers;
  {
    auto& d = detail::dispatcher();
    std::shared_lock lock(d.mutex);
    layers.reserve(d.layers.size());
    for (const auto& [id, layer] : d.layers) layers.push_back(layer);
  }
  // Layers run outside the lock so a layer may log or add layers without deadlocking.
  for (const auto& layer : layers) layer->on_event(event);
}

// Saves the earlier state rather than assuming false, so when scopes nest, the end of the inner
// one leaves the thread silenced until the outer one ends.
ThreadSilence::ThreadSilence() : previous_(t_silenced) { t_silenced = true; }
ThreadSilence::~ThreadSilence() { t_silenced = previous_; }
bool ThreadSilence::active() { return t_silenced; }

void CaptureLayer::on_event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureLayer::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  return events_;
}

std::vector<Event> CaptureLayer::matching(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message.find(needle) != std::string::npos) out.push_back(e);
  }
  return out;
}

void CaptureLayer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tovrel::telemetry
