/*
 * Inserts one upload_metrics row for each recorded upload. Both public record_upload_metric forms
 * meet in record_with, which converts the metric to column values and runs the insert through
 * write_grouped inside a write retry. record_upload_metric_on is the innermost step and works on
 * whichever connection it is handed.
 */
#include "database/repositories/upload_metrics.hpp"

#include <functional>

#include "database/helpers.hpp"
#include "database/repositories/common.hpp"

namespace tovrel::database::repositories::upload_sessions {

namespace {
constexpr std::string_view kInsert =
    "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, "
    "file_size, media_type, upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, "
    "speed_bytes_per_sec, retries, status, error_message) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
}

// The values are bound by position, so their order must match the column list of kInsert:
// file_size, for instance, is sixth in both and lands in ?6. A new column needs a change at the
// same place in each.
UploadMetricRow row_of(const UploadMetric& m) {
  return UploadMetricRow{{m.upload_id, m.session_id, m.target_id, m.worker_id, m.file_name,
                          m.file_size, m.media_type, m.upload_started_at, m.upload_completed_at,
                          m.duration_ms, m.bytes_uploaded, m.speed_bytes_per_sec, m.retries,
                          m.status, m.error_message}};
}

std::expected<void, std::string> record_upload_metric_on(Connection& conn,
                                                         const UploadMetricRow& row) {
  auto inserted = conn.execute(kInsert, row.values);
  if (!inserted) return std::unexpected("Erro ao registrar métrica: " + inserted.error().text());
  return {};
}

namespace {
std::expected<void, std::string> record_with(const std::expected<PoolHandle, std::string>& pool,
                                             const UploadMetric& m, const runtime::SleepFn& sleep) {
  if (!pool) return std::unexpected(pool.error());
  // A handle can be present and still null, so this check has to come before **pool is
  // dereferenced below.
  if (!*pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  // Converted once, outside the retry, so that repeated attempts insert identical values; the
  // lambdas refer to this local.
  const UploadMetricRow row = row_of(m);
  return with_write_retry_config(
      kUploadSessionsRecordUploadMetric,
      [&] {
        return write_grouped<void>(
            **pool, [&](Connection& conn) { return record_upload_metric_on(conn, row); },
            [](const std::string& cause) {
              // Gives a connection failure inside the grouped write the same wording as a
              // CheckoutError elsewhere.
              return CheckoutError{false, cause}.text();
            },
            "Erro ao registrar métrica: ");
      },
      sleep);
}
}  // namespace

std::expected<void, std::string> record_upload_metric(const UploadMetric& m,
                                                      const runtime::SleepFn& sleep) {
  return record_with(get_pool(), m, sleep);
}

std::expected<void, std::string> record_upload_metric(const PoolHandle& pool, const UploadMetric& m,
                                                      const runtime::SleepFn& sleep) {
  // The handle converts implicitly to a successful expected, which lets both forms share the
  // checks in record_with.
  return record_with(pool, m, sleep);
}

}  // namespace tovrel::database::repositories::upload_sessions
