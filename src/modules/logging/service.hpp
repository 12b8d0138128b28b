#pragma once
// Turns uploads and monitoring events into activity-log entries and stores them; a store that
// fails for a full disk raises the disk-full alert and the next stored entry lowers it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/logs.hpp"
#include "modules/logging/types.hpp"

namespace tovrel::modules::logging {

class LoggingService {
 public:
  // Substring tests: "failed"/"error" -> "error", "cancelled"/"ignored" -> "warning", else
  // "success".
  static std::string map_event_type_to_status(std::string_view event_type);

  // A new entry with a random id and the current time.
  static database::repositories::Log create_upload_log(std::string_view event_type,
                                                       const UploadLogParams& params,
                                                       std::optional<std::string> message);
  static database::repositories::Log create_monitoring_log(std::string_view event_type,
                                                           const MonitoringLogParams& params,
                                                           std::optional<std::string> message);

  static std::expected<void, std::string> persist_log(database::repositories::Log log);
  // The same on the given pool (the database the logged job belongs to).
  static std::expected<void, std::string> persist_log(const database::PoolHandle& pool,
                                                      database::repositories::Log log);
  // Stores a "monitoring.error" entry.
  static std::expected<void, std::string> log_monitoring_error(const MonitoringLogParams& params);
  static void warn_missing_upload(std::string_view upload_id, std::string_view action);
  // The parameters of an upload row with its target; none when there is no such row.
  static std::expected<std::optional<UploadLogParams>, std::string> load_upload_params_by_id(
      std::string_view upload_id);
};

}  // namespace tovrel::modules::logging
