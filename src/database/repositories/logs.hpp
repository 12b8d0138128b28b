#pragma once
// The activity log: its records (entries, the details stored with them, the upload-history
// page and counters), the level/status vocabularies and the repository over the `logs` table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database::repositories {

// Column `level`: "debug", "info", "warning" or "error".
using ActivityLogLevel = std::string;
// The interface's word for an outcome: "success", "warning" or "error" (any text is accepted).
using ActivityLogStatus = std::string;
// Dotted, area first: "upload.started", "monitoring.error", ...
using LogEventType = std::string;

// One entry as a writer hands it in and as the upload history hands it back.
struct Log {
  std::string id{};
  std::string timestamp{};
  std::optional<LogEventType> event_type{};
  std::optional<std::string> message{};
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> upload_id{};
  std::optional<std::int64_t> monitoring_id{};
  std::optional<std::string> notification_id{};
  std::string file_name{};
  std::int64_t file_size = 0;
  std::string media_type{};
  std::string target_id{};
  std::string target_name{};
  std::string target_type{};
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> folder_name{};
  ActivityLogStatus status{};
  std::optional<std::string> error{};
  std::optional<std::string> error_code{};
  std::optional<std::int64_t> duration_ms{};
  std::int64_t retries = 0;
  std::optional<std::int64_t> upload_speed_bps{};
  std::optional<std::string> checksum{};

  static std::expected<Log, std::string> from_json(const nlohmann::json& value);
  // Strict parse of a JSON text (a key given twice is refused), then from_json.
  static std::expected<Log, std::string> parse(std::string_view text);
  nlohmann::ordered_json to_json() const;

  bool operator==(const Log&) const = default;
};

// The JSON object kept as text in the column `details`.
struct LogDetails {
  std::string file_name{};
  std::int64_t file_size = 0;
  std::string media_type{};
  std::string target_name{};
  std::string target_type{};
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> folder_name{};
  std::optional<std::string> error_code{};
  std::optional<std::int64_t> duration_ms{};
  std::int64_t retries = 0;
  std::optional<std::int64_t> upload_speed_bps{};
  std::optional<std::string> checksum{};

  static LogDetails of(const Log& log);
  static std::expected<LogDetails, std::string> from_json(const nlohmann::json& value);
  // Reads the stored text; anything but white space after the object fails.
  static std::expected<LogDetails, std::string> parse(std::string_view text);
  nlohmann::ordered_json to_json() const;
  // Compact, all twelve keys, none as null.
  std::string to_text() const;

  bool operator==(const LogDetails&) const = default;
};

struct LogsPage {
  std::vector<Log> logs{};
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t total_pages = 0;

  nlohmann::ordered_json to_json() const;
};

struct LogsStats {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t errors = 0;
  std::int64_t warnings = 0;
  std::int64_t total_size = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const LogsStats&) const = default;
};

// "error" -> "error", "warning" -> "warning", any other text -> "info" (case-sensitive).
ActivityLogLevel map_status_to_level(std::string_view status);

// Repository of the activity log on one pool handle; make one per use from get_pool().
class LogsDb {
 public:
  explicit LogsDb(PoolHandle pool, runtime::SleepFn sleep = runtime::sleep_plain);

  // "warning" -> "warning", "error" -> "error", any other text -> "success" (case-sensitive).
  static ActivityLogStatus map_level_to_status(std::string_view level);

  // The values of one entry's insert (its details as JSON text, its message, its level).
  struct InsertRow {
    Params values;
  };
  // Worked out before the write, so that the transaction the insert joins waits on none of it.
  static InsertRow row_of(const Log& log);

  // Inserts one entry under the write retry ("logs.add_log"); id and timestamp are the writer's.
  std::expected<void, std::string> add_log(Log log);
  // The insert of `row` on `conn`, inside the caller's transaction, without retry.
  static std::expected<void, std::string> add_log_on(Connection& conn, const InsertRow& row);
  // A page of upload entries, newest first; `status` selects by its level.
  std::expected<LogsPage, std::string> get_logs_paginated(std::int64_t page, std::int64_t page_size,
                                                          std::optional<std::string> target_id,
                                                          std::optional<std::string> status);
  std::expected<LogsStats, std::string> get_stats(std::optional<std::string> target_id);
  // Every non-empty event type of any entry, byte order.
  std::expected<std::vector<std::string>, std::string> get_distinct_event_types();
  // Removes the upload entries; other entries stay.
  std::expected<void, std::string> clear_all();

  // One row of the upload-history select, by column position.
  static std::expected<Log, SqlError> map_row_to_log(const Row& row);

 private:
  PoolHandle pool_;
  runtime::SleepFn sleep_;
};

}  // namespace tovrel::database::repositories
