/*
 * Turns WARN and ERROR events into LogEntry values and saves them to the database from one
 * detached thread. On the logging thread, on_event has db_log_entry gather the fields through a
 * LogVisitor and discard noisy events, then queues the entry with the pool current at that moment.
 * The writer takes whole batches and saves an entry only if its pool is still the one get_pool
 * returns. Layer and writer share nothing but the queue, so closing it in the destructor is enough
 * to end the thread once it has drained.
 */
#include "telemetry_stack/db_layer.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "shared/time.hpp"

namespace tovrel::telemetry_stack {

using telemetry::DebugValue;
using telemetry::ErrorValue;
using telemetry::Event;
using telemetry::Field;
using telemetry::Level;
using telemetry::ThreadSilence;
using telemetry::warn;

namespace {

using database::repositories::LogEntry;
using nlohmann::json;

constexpr std::string_view kDbLayerTarget = "app::telemetry::db_layer";
constexpr std::string_view kSkippedTarget = "http::upload";
// Compared with the message after escaping and quote removal, so a prefix containing a double
// quote could not match an event's own message.
constexpr std::string_view kSkippedPrefixes[] = {
    "[HTTP] - upload falhou", "[HTTP] - upload direto falhou", "[Worker] Upload falhou"};
constexpr std::string_view kWarnSkippedTarget = "security_scope";
constexpr std::string_view kWarnSkippedPrefix = "[SecurityScope]";

// Drops every double quote, inner ones too: say "hi" becomes say hi.
std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// Shortest text that reads back as the same number, with ".0" on whole values.
std::string float_text(double value) {
  auto text = fmt::format("{}", value);
  // A whole value such as 3 has none of these characters and becomes 3.0. The e keeps 1e+30 as it
  // is, and the n covers both nan and inf.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Points into this visitor, or is null when the name has no text slot. Numeric slots are matched
// by name in record_i64 and record_u64 instead.
std::optional<std::string>* LogVisitor::text_slot(std::string_view name) {
  if (name == "message") return &message;
  if (name == "status") return &status;
  if (name == "target_id") return &target_id;
  if (name == "file_name") return &file_name;
  if (name == "upload_id") return &upload_id;
  if (name == "media_type") return &media_type;
  if (name == "folder_name") return &folder_name;
  return nullptr;
}

void LogVisitor::put_extra(std::string_view name, json value) {
  // The message becomes the entry's own text, so it is not repeated in the metadata. For other
  // names, a later field with the same name replaces the earlier value.
  if (name == "message") return;
  extra[std::string(name)] = std::move(value);
}

void LogVisitor::record(const Field& field) {
  struct Dispatch {
    LogVisitor& v;
    std::string_view n;
    void operator()(std::int64_t x) const { v.record_i64(n, x); }
    void operator()(std::uint64_t x) const { v.record_u64(n, x); }
    void operator()(double x) const { v.record_f64(n, x); }
    void operator()(bool x) const { v.record_bool(n, x); }
    // A value never forges a line of its own in the stored log: control characters are escaped.
    void operator()(const std::string& x) const { v.record_str(n, shared::escape_controls(x)); }
    void operator()(const ErrorValue& x) const {
      v.record_error(n, shared::escape_controls(x.text));
    }
    void operator()(const DebugValue& x) const {
      v.record_debug(n, shared::escape_controls(x.text));
    }
  };
  std::visit(Dispatch{*this, field.name}, field.value);
}

void LogVisitor::record_f64(std::string_view name, double value) {
  // Stored as JSON text, not as a number: 2.0 becomes the string "2.0". That also keeps nan and
  // inf readable, which JSON numbers cannot express.
  record_debug(name, float_text(value));
}

// Only signed values fill these slots. A file_id sent as unsigned misses its slot but still
// reaches the context through extra.
void LogVisitor::record_i64(std::string_view name, std::int64_t value) {
  if (name == "file_id") file_id = value;
  if (name == "monitoring_id") monitoring_id = value;
  if (name == "folder_id") folder_id = value;
  if (name == "file_size") file_size = value;
  put_extra(name, value);
}

void LogVisitor::record_u64(std::string_view name, std::uint64_t value) {
  if (name == "worker_id") worker_id = static_cast<std::uint32_t>(value);
  if (name == "retries") retries = static_cast<std::uint32_t>(value);
  if (name == "duration_ms") duration_ms = value;
  put_extra(name, value);
}

void LogVisitor::record_bool(std::string_view name, bool value) { put_extra(name, value); }

void LogVisitor::record_str(std::string_view name, std::string_view value) {
  // Quotes inside the value are kept here, unlike in record_debug.
  if (auto* slot = text_slot(name)) *slot = std::string(value);
  put_extra(name, std::string(value));
}

void LogVisitor::record_error(std::string_view name, std::string_view display) {
  record_debug(name, display);
}

void LogVisitor::record_debug(std::string_view name, std::string_view debug_text) {
  auto text = without_quotes(debug_text);
  if (auto* slot = text_slot(name)) *slot = text;
  put_extra(name, std::move(text));
}

// Precedence follows the order of insertion: target and category first, then the slots, then extra
// for keys still absent. A field named "target" or "category" therefore cannot replace the event's
// own.
json LogVisitor::context(std::string_view target) const {
  json ctx = json::object();
  ctx[std::string(kTargetKey)] = std::string(target);
  ctx["category"] = log_category(target);
  auto put = [&](const char* key, const auto& slot) {
    // An empty slot adds no key at all, which leaves room for a value of that name from extra.
    if (slot) ctx[key] = *slot;
  };
  put("target_id", target_id);
  put("file_name", file_name);
  put("upload_id", upload_id);
  put("file_id", file_id);
  put("monitoring_id", monitoring_id);
  put("folder_id", folder_id);
  put("worker_id", worker_id);
  put("file_size", file_size);
  put("folder_name", folder_name);
  put("media_type", media_type);
  put("status", status);
  put("retries", retries);
  put("duration_ms", duration_ms);
  for (const auto& [key, value] : extra.items()) {
    if (!ctx.contains(key)) ctx[key] = value;
  }
  return ctx;
}

std::string log_category(std::string_view target) {
  // With "http.client" this gives "http". Without a dot, find returns npos and substr keeps the
  // whole target.
  return std::string(target.substr(0, target.find('.')));
}

bool skipped_by_db_layer(Level level, std::string_view target, std::string_view message) {
  if (target.find(kSkippedTarget) != std::string_view::npos) return true;
  for (auto prefix : kSkippedPrefixes) {
    if (message.starts_with(prefix)) return true;
  }
  // These two rules apply to WARN alone, so an ERROR from the same target is still stored.
  if (level == Level::Warn) {
    if (target.find(kWarnSkippedTarget) != std::string_view::npos) return true;
    if (message.starts_with(kWarnSkippedPrefix)) return true;
  }
  return false;
}

std::optional<LogEntry> db_log_entry(const Event& event) {
  if (event.level < Level::Warn) return std::nullopt;
  LogVisitor visitor;
  if (!event.message.empty())
    visitor.record_debug("message", shared::escape_controls(event.message));
  // Fields are recorded after the event's own message, so a text field named "message" takes its
  // place.
  for (const auto& field : event.fields) visitor.record(field);
  std::string message = visitor.message.value_or(std::string(kNoMessage));
  // Has to run before the message is moved into the entry below.
  if (skipped_by_db_layer(event.level, event.target, message)) return std::nullopt;

  LogEntry entry;
  entry.timestamp = shared::format_rfc3339(event.time);
  entry.level = event.level == Level::Warn ? 2 : 3;
  entry.message = std::move(message);
  entry.metadata = visitor.context(event.target);
  return entry;
}

std::shared_ptr<DbLogLayer> DbLogLayer::create(DbLogLayerSettings settings) {
  auto queue = std::make_shared<Queue>(settings.capacity);
  // The thread holds the queue by shared pointer and nothing of the layer, so it can go on
  // draining after the layer is destroyed.
  std::thread([queue, get_pool = std::move(settings.get_pool)] {
    std::uint64_t reported = 0;
    for (;;) {
      auto batch = queue->take_all();
      if (batch.empty()) break;  // closed and drained
      {
        // What this thread meets (pool or SQL failures) must never come back into its queue.
        ThreadSilence silence;
        for (auto& bound : batch) {
          // Asked again for each entry, because the open database may change in the middle of a
          // batch.
          auto pool = get_pool();
          // Another user's database now: the entry stays out of it (console and file have it).
          if (!pool || (bound.bound && bound.pool.lock() != *pool)) continue;
          std::vector<LogEntry> one;
          one.push_back(std::move(bound.entry));
          (void)database::repositories::save_logs(*pool, std::move(one));
        }
      }
      // Clears the busy mark before the drop report, so wait_idle does not have to wait for that
      // report to be made.
      queue->done();
      // Caught up: the missed entries are told once, through every layer (this one included).
      if (queue->size() != 0) continue;
      // The queue's count is cumulative, so only the difference is told: after 5 reported drops, a
      // total of 8 is reported as 3.
      const std::uint64_t dropped = queue->dropped();
      if (dropped > reported) {
        warn(kDbLayerTarget, kDroppedEntriesText, {{"dropped", dropped - reported}});
        reported = dropped;
      }
    }
  }).detach();
  return std::shared_ptr<DbLogLayer>(new DbLogLayer(std::move(queue)));
}

DbLogLayer::DbLogLayer(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

DbLogLayer::~DbLogLayer() { queue_->close(); }

void DbLogLayer::on_event(const Event& event) {
  if (event.level < Level::Warn) return;
  auto entry = db_log_entry(event);
  if (!entry) return;
  // Taken on the logging thread, since the database may be another by the time the writer gets
  // here. The queued entry holds it weakly and so does not keep a closed pool alive.
  auto pool = database::current_pool();
  (void)queue_->push(BoundLogEntry{std::move(*entry), pool ? *pool : nullptr, pool.has_value()});
}

}  // namespace tovrel::telemetry_stack
