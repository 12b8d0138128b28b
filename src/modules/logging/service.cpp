/*
 * Builds activity-log entries from upload or monitoring facts and writes them to the database.
 * Both builders start from new_entry, which sets the id, the time and the status derived from the
 * event type, and then copy their own parameters into it. persist_log stores the finished entry,
 * lowers the disk-full alert on success, and on failure sorts the error by kind to choose the
 * alert and the log level. load_upload_params_by_id works in the other direction and reads a queue
 * row back into the parameters that create_upload_log takes.
 */
#include "modules/logging/service.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/connection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/queue/queue_item.hpp"
#include "modules/system/disk_alert.hpp"
#include "shared/error_helpers.hpp"
#include "shared/time.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::logging {
namespace {

using database::repositories::Log;
using database::repositories::LogsDb;
using database::repositories::queue::QueueItem;

constexpr std::string_view kTarget = "app::modules::logging::service";

// The fields both builders fill the same way.
Log new_entry(std::string_view event_type, std::optional<std::string> message) {
  Log log;
  log.id = shared::new_uuid_v4();
  log.timestamp = shared::now_rfc3339();
  log.event_type = std::string(event_type);
  log.message = std::move(message);
  log.status = LoggingService::map_event_type_to_status(event_type);
  return log;
}

}  // namespace

std::string LoggingService::map_event_type_to_status(std::string_view event_type) {
  const auto has = [&](std::string_view word) {
    return event_type.find(word) != std::string_view::npos;
  };
  // The failure words are tested first, so a type that holds words of both groups, such as
  // "cancelled_error", counts as "error".
  if (has("failed") || has("error")) return "error";
  if (has("cancelled") || has("ignored")) return "warning";
  return "success";
}

Log LoggingService::create_upload_log(std::string_view event_type, const UploadLogParams& params,
                                      std::optional<std::string> message) {
  Log log = new_entry(event_type, std::move(message));
  log.upload_id = params.upload_id;
  log.file_id = params.file_id;
  log.monitoring_id = params.monitoring_id;
  log.folder_id = params.folder_id;
  log.file_name = params.file_name;
  log.file_size = params.file_size;
  log.media_type = params.media_type;
  log.target_id = params.target_id;
  log.target_name = params.target_name;
  log.target_type = params.target_type;
  log.folder_name = params.folder_name;
  log.error = params.error;
  log.error_code = params.error_code;
  log.duration_ms = params.duration_ms;
  log.retries = params.retries;
  log.upload_speed_bps = params.upload_speed_bps;
  log.checksum = params.checksum;
  return log;
}

Log LoggingService::create_monitoring_log(std::string_view event_type,
                                          const MonitoringLogParams& params,
                                          std::optional<std::string> message) {
  Log log = new_entry(event_type, std::move(message));
  log.file_id = params.file_id;
  log.folder_id = params.folder_id;
  // An event that concerns no file is stored with an empty file name; the media type "unknown" and
  // the zero size and retries below likewise stand for facts a monitoring event does not have.
  log.file_name = params.file_name.value_or("");
  log.media_type = "unknown";
  log.target_id = params.target_id;
  log.target_name = params.target_name;
  log.target_type = params.target_type;
  log.folder_name = params.folder_name;
  log.error = params.error;
  log.file_size = 0;
  log.retries = 0;
  return log;
}

// Takes whichever pool is published at the moment of the call. A job that must log into its own
// database has to use the overload that is given the pool.
std::expected<void, std::string> LoggingService::persist_log(Log log) {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected("Erro ao obter pool: " + pool.error());
  return persist_log(*pool, std::move(log));
}

std::expected<void, std::string> LoggingService::persist_log(const database::PoolHandle& pool,
                                                             Log log) {
  auto stored = LogsDb(pool).add_log(std::move(log));
  if (stored) {
    // A row that went in shows that the disk accepts writes again.
    system::clear_disk_full();
    return {};
  }
  const std::string& e = stored.error();
  // The disk-full test comes before the transient one, so an error that matches both still raises
  // the alert. These two kinds are logged as warnings and the rest as errors.
  if (shared::is_disk_full_db_error(e)) {
    system::raise_if_disk_full(e);
    telemetry::warn(kTarget, "Erro ao persistir log (disco cheio): " + e);
  } else if (shared::is_transient_db_error(e)) {
    telemetry::warn(kTarget, "Erro ao persistir log (transitório): " + e);
  } else {
    telemetry::error(kTarget, "Erro ao persistir log: " + e);
  }
  // The failure has been logged by now and is still handed back, so a caller that logs it again
  // reports it twice.
  return stored;
}

std::expected<void, std::string> LoggingService::log_monitoring_error(
    const MonitoringLogParams& params) {
  std::string message = params.error ? "Erro no monitoramento: " + *params.error
                                     : std::string("Erro no monitoramento");
  // The word "error" in the event type is what gives the entry the status "error". The cause is
  // kept twice, inside the message and in the entry's own error field.
  return persist_log(create_monitoring_log("monitoring.error", params, std::move(message)));
}

void LoggingService::warn_missing_upload(std::string_view upload_id, std::string_view action) {
  telemetry::warn(kTarget, fmt::format("Upload {} não encontrado para {}", upload_id, action));
}

// Has three outcomes: an error when the connection, the query or the decoding of the row fails, an
// empty optional when no upload has this id, and otherwise the filled parameters.
std::expected<std::optional<UploadLogParams>, std::string> LoggingService::load_upload_params_by_id(
    std::string_view upload_id) {
  auto conn = database::repositories::checkout_connection();
  if (!conn) {
    const auto& failure = conn.error();
    return std::unexpected(failure.from_pool ? "Erro ao obter pool: " + failure.cause
                                             : failure.text());
  }

  // Built once, on the first call. Starting from the shared select keeps the columns matched to
  // read_queue_item below, and the WHERE clause depends on that select's alias u.
  static const std::string kUploadById =
      std::string(database::repositories::queue::kQueueItemSelect) + " WHERE u.id = ?1 LIMIT 1";
  auto stmt = conn->get().prepare(kUploadById);
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().message);
  if (auto ok = stmt->bind(1, upload_id); !ok) {
    return std::unexpected("Erro ao buscar upload: " + ok.error().message);
  }
  auto more = stmt->step();
  if (!more) return std::unexpected("Erro ao buscar upload: " + more.error().message);
  if (!*more) return std::optional<UploadLogParams>{};
  auto item = database::repositories::queue::read_queue_item(stmt->row());
  if (!item) return std::unexpected("Erro ao buscar upload: " + item.error().message);

  // The row is a local copy that nothing reads afterwards, so its strings are moved out. A row
  // without a media type counts as "photo"; error code, duration and speed start empty.
  QueueItem& q = *item;
  return std::optional<UploadLogParams>(UploadLogParams{
      .upload_id = std::move(q.id),
      .file_id = q.file_id,
      .folder_id = q.folder_id,
      .monitoring_id = q.monitoring_id,
      .file_name = std::move(q.file_name),
      .file_size = q.file_size,
      .media_type = q.media_type.value_or("photo"),
      .target_id = std::move(q.target_id),
      .target_name = std::move(q.target_name),
      .target_type = std::move(q.target_type),
      .folder_name = std::move(q.folder_name),
      .checksum = std::move(q.checksum),
      .error = std::move(q.error),
      .error_code = std::nullopt,
      .duration_ms = std::nullopt,
      .upload_speed_bps = std::nullopt,
      .retries = q.retries,
  });
}

}  // namespace tovrel::modules::logging
