#pragma once
// Copies the back end's own warnings and errors into `system_logs`: each accepted event becomes
// a LogEntry handed over a bounded queue to one writer thread. A logging call never waits for the
// database: when the queue is full the entry is left out of the database copy only (console and
// file keep it), and the writer reports how many it missed in one WARN once it has caught up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/repositories/logging.hpp"
#include "telemetry/log.hpp"
#include "telemetry/lossy_queue.hpp"

namespace tovrel::telemetry_stack {

inline constexpr std::size_t kDbLogChannelCapacity = 1000;
inline constexpr std::string_view kNoMessage = "Sem mensagem";
// Context key holding the event's full target.
inline constexpr std::string_view kTargetKey = "target";

// Collects an event's fields: the typed slots the system log knows, and every field in `extra`.
struct LogVisitor {
  std::optional<std::string> message;
  std::optional<std::string> target_id;
  std::optional<std::string> file_name;
  std::optional<std::string> upload_id;
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> monitoring_id;
  std::optional<std::int64_t> folder_id;
  std::optional<std::uint32_t> worker_id;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> folder_name;
  std::optional<std::string> media_type;
  std::optional<std::string> status;
  std::optional<std::uint32_t> retries;
  std::optional<std::uint64_t> duration_ms;
  nlohmann::json extra = nlohmann::json::object();

  void record(const telemetry::Field& field);
  void record_f64(std::string_view name, double value);
  void record_i64(std::string_view name, std::int64_t value);
  void record_u64(std::string_view name, std::uint64_t value);
  void record_bool(std::string_view name, bool value);
  void record_str(std::string_view name, std::string_view value);
  void record_error(std::string_view name, std::string_view display);
  void record_debug(std::string_view name, std::string_view debug_text);

  // The context object: target, category, the filled slots, then the rest of `extra`.
  nlohmann::json context(std::string_view target) const;

 private:
  std::optional<std::string>* text_slot(std::string_view name);
  void put_extra(std::string_view name, nlohmann::json value);
};

// The target up to its first "."; the whole target when it has none.
std::string log_category(std::string_view target);

// The noisy events that never reach the system log (`message` as collected).
bool skipped_by_db_layer(telemetry::Level level, std::string_view target, std::string_view message);

// The entry this layer stores for `event`, or nothing for levels below WARN and skipped events.
std::optional<database::repositories::LogEntry> db_log_entry(const telemetry::Event& event);

struct DbLogLayerSettings {
  std::size_t capacity = kDbLogChannelCapacity;
  // The pool entries are written to, asked when the writer takes each entry.
  std::function<std::expected<database::PoolHandle, std::string>()> get_pool = [] {
    return database::get_pool();
  };
};

// The WARN the writer logs for entries the full queue left out; field `dropped` counts them.
inline constexpr std::string_view kDroppedEntriesText =
    "[Telemetry] - entradas de log descartadas do banco (fila cheia)";

// An entry with the database of the work that made it: the one this thread is bound to, else
// the one published then. It is written only while that database is still the one written to;
// an entry made while none was open goes to the database open when it is written.
struct BoundLogEntry {
  database::repositories::LogEntry entry;
  std::weak_ptr<database::Pool> pool;
  bool bound = false;
};

class DbLogLayer : public telemetry::Layer {
 public:
  using Queue = telemetry::LossyQueue<BoundLogEntry>;

  // Creates the queue and starts the writer thread.
  static std::shared_ptr<DbLogLayer> create(DbLogLayerSettings settings = {});
  // Closes the queue: the writer ends after what is queued; nothing waits for it.
  ~DbLogLayer() override;

  // Never waits: a full queue drops the entry and counts it.
  void on_event(const telemetry::Event& event) override;

  // True once every queued entry has been written, within `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout) { return queue_->wait_idle(timeout); }

 private:
  explicit DbLogLayer(std::shared_ptr<Queue> queue);
  std::shared_ptr<Queue> queue_;
};

}  // namespace tovrel::telemetry_stack
