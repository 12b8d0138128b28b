#pragma once
// One row of `upload_metrics`: what a worker records of one finished upload inside an upload
// session, for the session totals.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database::repositories::upload_sessions {

struct UploadMetric {
  std::string upload_id{};
  std::string session_id{};
  std::string target_id{};
  std::int64_t worker_id = 0;
  std::string file_name{};
  std::int64_t file_size = 0;
  std::optional<std::string> media_type{};
  std::string upload_started_at{};
  std::string upload_completed_at{};
  std::int64_t duration_ms = 0;
  std::int64_t bytes_uploaded = 0;
  double speed_bytes_per_sec = 0.0;
  std::int64_t retries = 0;
  std::string status{};  // "success" or "failed"
  std::optional<std::string> error_message{};
};

// Inserts the row on the published pool under the write retry.
std::expected<void, std::string> record_upload_metric(
    const UploadMetric& metric, const runtime::SleepFn& sleep = runtime::sleep_plain);
// The same on the given pool (the database the upload was claimed from).
std::expected<void, std::string> record_upload_metric(
    const PoolHandle& pool, const UploadMetric& metric,
    const runtime::SleepFn& sleep = runtime::sleep_plain);
// The insert's values, worked out before the write so that the transaction it joins waits on
// none of it.
struct UploadMetricRow {
  Params values;
};
UploadMetricRow row_of(const UploadMetric& metric);
// The insert of `row` on `conn`, inside the caller's transaction, without retry.
std::expected<void, std::string> record_upload_metric_on(Connection& conn,
                                                         const UploadMetricRow& row);

}  // namespace tovrel::database::repositories::upload_sessions
