// A job's records: the outcome written to its row (with the retries an outage of writes gets),
// the log entry and the metric row of every upload, and the error type of a failure.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "actors/upload/left_open.hpp"
#include "actors/upload/pool_actor.hpp"
#include "actors/upload/worker_actor.hpp"
#include "actors/upload/worker_detail.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/logs.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/upload_metrics.hpp"
#include "modules/logging/service.hpp"
#include "modules/system/disk_alert.hpp"
#include "platform/file_state.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {

// Writes down what became of a job: its row, its log entry and its metric row. Row writes go
// through rounds of retries, and give_up leaves the row to the recovery when these run out. For a
// finished upload, completion_writes packs the log and metric rows into callbacks that complete
// hands over with the status; for a failed one they are written separately, after the row. Trouble
// with a log or metric row is reported but does not change the upload's result. The rest settles
// what follows a failure: measuring a changed file again, or giving up a kept multipart upload.
constexpr std::string_view kTarget = detail::kWorkerLogTarget;

namespace held = database::repositories::queue::held_uploads;
using database::repositories::queue::QueueDb;
using shared::contains;

// file_size * 1000 / d1 with the product saturating; absent when d1 is 0.
std::optional<std::int64_t> bytes_per_second(std::int64_t file_size, std::uint64_t d1) {
  // Without a duration there is no speed; an absent value keeps that apart from a real speed of 0.
  if (d1 == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t size = std::max<std::int64_t>(file_size, 0);
  // Sizes above 9223372036854775 would overflow when multiplied by 1000, so the product stops at
  // the maximum. In the usual case 10485760 bytes in 2500 ms give 10485760000 / 2500 = 4194304
  // bytes per second.
  const std::int64_t product = size > kMax / 1000 ? kMax : size * 1000;
  // The duration is capped before the cast, which could otherwise make a huge unsigned value
  // negative.
  return product / static_cast<std::int64_t>(std::min<std::uint64_t>(d1, kMax));
}

// Nameless folder lookup: any failure leaves the name empty.
std::optional<std::string> folder_name_of(const database::PoolHandle& pool,
                                          const PendingUpload& upload) {
  // Upload without a folder: there is no name to look for and no connection is taken.
  if (!upload.folder_id) return std::nullopt;
  auto conn = database::repositories::checkout_connection(pool);
  if (!conn) return std::nullopt;
  const bool video = upload.media_type && *upload.media_type == "video";
  // Only the column name is put into the text, and it is one of two fixed literals; the ids are
  // bound as parameters. Any media type other than "video", an absent one included, uses the photo
  // column.
  const std::string sql = std::string("SELECT nome FROM target_folders WHERE target_id = ?1 AND ") +
                          (video ? "remote_id_video" : "remote_id_foto") + " = ?2 LIMIT 1";
  auto stmt = conn->get().prepare(sql);
  if (!stmt || !stmt->bind_all({upload.target_id, *upload.folder_id})) return std::nullopt;
  auto more = stmt->step();
  // Covers two cases at once: the step failed, or it worked and found no row.
  if (!more || !*more) return std::nullopt;
  auto name = stmt->row().get<std::string>(0);
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

// Maps an error text to a short type by searching for known parts, ignoring case. The parts below
// must be lower case, since they are compared with the lowered text.
std::string classify_error_type(std::string_view error) {
  const std::string lower = shared::to_lower_unicode(error);
  struct Rule {
    std::vector<std::string_view> parts;
    std::string_view type;
  };
  // The order is part of the result, because the first match wins. "HTTP 404: file not found" is
  // "http" and not "file", and "connection timeout" is "timeout" and not "network".
  static const std::array<Rule, 5> kRules{{
      {{"targetnotfound"}, "target_not_found"},
      {{"http", "status"}, "http"},
      {{"timeout"}, "timeout"},
      {{"network", "connection", "connect", "dns"}, "network"},
      {{"file", "arquivo", "not found", "não encontrado"}, "file"},
  }};
  for (const auto& rule : kRules) {
    for (auto part : rule.parts) {
      if (contains(lower, part)) return std::string(rule.type);
    }
  }
  return "unknown";
}

// A monitored file waits until it is written to its end and is then offered again, which gives
// its row the new size and queues it; a file added by hand is measured here and requeued as a
// passing failure.
void WorkerActor::measure_again(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  // For a monitored file nothing is written here: record_failed has marked the row as final, and
  // the readiness wait brings it back.
  if (upload.monitoring_id) {
    deps_.await_ready(upload.target_id, upload.file_path);
    return;
  }
  // If the file cannot be measured or there is no database, the row simply stays 'failed' with the
  // size it had.
  const auto stamp = platform::stamp_of(upload.file_path, true, *deps_.fs);
  if (!stamp || job.pool == nullptr) return;
  // The row is 'failed' already: a measure that never lands leaves it to be measured at its send.
  auto recorded = retry_write(
      job, "[Worker] Falha ao medir de novo - tentando novamente", outcome_write_rounds(), [&] {
        // Size and change time come from the same stamp and are stored together; transfer_request
        // passes this pair on as the expected state of the file, so one without the other would
        // not describe it.
        return QueueDb(job.pool).record_measured_size(
            upload.id, static_cast<std::int64_t>(stamp->size), stamp->ctime_ns);
      });
  if (!recorded) {
    telemetry::warn(kTarget, "[Worker] Erro ao medir de novo arquivo alterado",
                    {{"upload_id", upload.id}, {"error", recorded.error()}, detail::worker_tag()});
  }
}

// Turns a number of attempts into a number of repeats after the first: 5 attempts are 4 rounds, 1
// attempt is 0. The test keeps a setting of 0 from wrapping around to 4294967295.
std::uint32_t WorkerActor::outcome_write_rounds() const {
  return settings_.outcome_write_attempts > 0 ? settings_.outcome_write_attempts - 1 : 0;
}

// Lets the shared check judge the error, with a probe that tells whether the database file can
// still be found. Without a pool the probe answers no.
bool WorkerActor::is_write_outage(const ClaimedUpload& job, const std::string& error) const {
  return shared::is_db_write_outage(
      error, [&] { return job.pool && deps_.fs->stat(job.pool->path().string()).has_value(); });
}

// Nobody else writes this row's outcome: the recovery returns it to the queue once writes pass.
void WorkerActor::give_up(const ClaimedUpload& job, const std::string& error) const {
  // Marks the id as orphaned while the job still holds it; the guard in process_upload releases it
  // only afterwards.
  held::orphan(job.upload.id);
  telemetry::warn(kTarget, "[Worker] Gravação desistida - upload fica para a recuperação",
                  {{"worker_id", worker_id_},
                   {"upload_id", job.upload.id},
                   {"error", error},
                   detail::worker_tag()});
}

std::expected<void, std::string> WorkerActor::complete(
    const ClaimedUpload& job, std::int64_t remote_id,
    const std::vector<AlongsideWrite>& alongside) {
  // The file is registered: its completion gets the longest budget.
  return retry_write(job, "[Worker] Falha ao marcar upload concluído - tentando novamente",
                     settings_.completion_retry_rounds, [&] {
                       // Each round passes the same list again, so the writes in alongside must be
                       // able to run more than once.
                       return deps_.mark_completed(job.pool, job.upload.id, remote_id, alongside);
                     });
}

// The log entry and the metric row commit with the completion: one write per finished file.
std::vector<AlongsideWrite> WorkerActor::completion_writes(const ClaimedUpload& job,
                                                           const JobStart& begun, std::uint64_t d1,
                                                           std::int64_t sent, bool nothing_sent,
                                                           CompletionFailures& failures) const {
  // The two speeds differ on purpose. The log entry leaves its speed out when nothing was sent or
  // no time passed, while the metric row needs a number and gets 0.0.
  const auto speed = nothing_sent ? std::nullopt : bytes_per_second(sent, d1);
  const double metric_speed =
      d1 == 0 ? 0.0 : static_cast<double>(sent) * 1000.0 / static_cast<double>(d1);
  std::vector<AlongsideWrite> alongside;
  if (auto entry = upload_log_entry(job, "upload.completed", std::nullopt,
                                    detail::saturating_i64(static_cast<std::size_t>(d1)), speed)) {
    // The row is built once and owned by the callback, so a repeated round stores the same entry.
    // The reference to failures.log is overwritten by each run: a success clears the error of an
    // earlier round.
    alongside.push_back([&log_failure = failures.log, row = database::repositories::LogsDb::row_of(
                                                          *entry)](database::Connection& conn) {
      auto stored = database::repositories::LogsDb::add_log_on(conn, row);
      log_failure = stored ? std::nullopt : std::optional<std::string>(stored.error());
      return stored;
    });
  }
  // Added only when the worker has a session in this database; otherwise the completion goes out
  // with the log entry alone.
  if (auto metric = upload_metric(job, begun.started_at, settings_.now_text(),
                                  detail::saturating_i64(static_cast<std::size_t>(d1)), sent,
                                  "success", std::nullopt, metric_speed)) {
    // Works like the log write above, with its own error slot so that the two failures can be
    // reported separately.
    alongside.push_back([&metric_failure = failures.metric,
                         row = database::repositories::upload_sessions::row_of(*metric)](
                            database::Connection& conn) {
      auto stored = database::repositories::upload_sessions::record_upload_metric_on(conn, row);
      metric_failure = stored ? std::nullopt : std::optional<std::string>(stored.error());
      return stored;
    });
  }
  return alongside;
}

// Registered: kept on the row, the claim or the next start completes it; if even that write
// fails, the row goes back to the queue and its registration mark has it checked before it is
// registered again.
bool WorkerActor::keep_registered(const ClaimedUpload& job, std::int64_t remote_id,
                                  const std::string& error) const {
  auto kept = deps_.record_registered(job.pool, job.upload.id, remote_id);
  // Two things must hold: the write went through, and it reports that the row was really updated.
  // A false result makes finish_transferred give the row up.
  const bool recorded = kept && *kept;
  // Logged in both cases, since the completion is missing either way; the "recorded" field tells
  // them apart.
  telemetry::warn(kTarget, "[Worker] Upload registrado sem conclusão gravada",
                  {{"worker_id", worker_id_},
                   {"upload_id", job.upload.id},
                   {"remote_id", remote_id},
                   {"recorded", recorded},
                   {"error", error},
                   detail::worker_tag()});
  return recorded;
}

// A row that no automatic attempt will send again gives up the upload it kept for one.
void WorkerActor::release_final_multipart(const ClaimedUpload& job) const {
  // The retry limit is passed along so that the query can tell a final failure from one that will
  // be requeued; a row with attempts left must keep its parts for resuming.
  auto taken = database::repositories::queue::take_finally_failed_multipart(
      job.pool, job.upload.id, kSessionRequeueMaxRetries);
  // A failure here is only logged, and the failed outcome already on the row stands.
  if (!taken) {
    telemetry::warn(kTarget, "[Worker] Falha ao liberar multipart upload da falha final",
                    {{"upload_id", job.upload.id}, {"error", taken.error()}, detail::worker_tag()});
    return;
  }
  // Empty when the row had no upload to give up; otherwise a list of one is handed over to be
  // aborted.
  if (*taken) abort_left_open({**taken});
}

// A vanished target is final, whatever the stored text says; so is a changed monitored file,
// which its readiness wait offers again.
void WorkerActor::record_failed(const ClaimedUpload& job, const std::string& error,
                                bool target_gone, bool changed) const {
  // Writes the 'failed' status with progress 0, and decides both the text the user sees and
  // whether automatic requeues are ruled out.
  const PendingUpload& upload = job.upload;
  std::string message = error;
  if (target_gone) {
    // Asks the database directly instead of using target_name_of, which turns a failed lookup into
    // an empty string. Here the failure has to be visible, so that the text can fall back to the
    // id, such as "ID 42".
    auto name = detail::stored_target_name(job.pool, upload.target_id);
    message = fmt::format("Album/Evento não encontrado na API: {}",
                          name ? *name : fmt::format("ID {}", upload.target_id));
  }
  (void)write_outcome(job, detail::kFailedWriteRetry, [&] {
    // The last argument marks the failure as final. It is true for a vanished target and for a
    // changed file under monitoring, but false for a changed file added by hand, which may be
    // requeued after measure_again. The result is dropped because finish_failed returns the
    // transfer's error in any case.
    return QueueDb(job.pool).update_status_unless_cancelled(
        upload.id, "failed", 0, message,
        target_gone || (changed && upload.monitoring_id.has_value()));
  });
}

// Builds a log entry without storing it, so that the same code serves both the completion, which
// stores it with the status, and persist_upload_log. Returns nothing for an unknown event or a job
// without a pool.
std::optional<database::repositories::Log> WorkerActor::upload_log_entry(
    const ClaimedUpload& job, std::string_view event_type, std::optional<std::string> error,
    std::optional<std::int64_t> duration_ms, std::optional<std::int64_t> speed_bps) const {
  const PendingUpload& upload = job.upload;
  // The target name is read once per job and reused, whereas the folder name is queried again for
  // every entry.
  modules::logging::UploadLogParams params{
      .upload_id = upload.id,
      .file_id = upload.file_id,
      .folder_id = upload.folder_id,
      .monitoring_id = upload.monitoring_id,
      .file_name = upload.file_name,
      .file_size = upload.file_size,
      .media_type = detail::media_type_of(upload),
      .target_id = upload.target_id,
      .target_name = target_name_of(job),
      .target_type = upload.target_type,
      .folder_name = folder_name_of(job.pool, upload),
      .checksum = upload.checksum,
      .error = error,
      .duration_ms = duration_ms,
      .upload_speed_bps = speed_bps,
      .retries = upload.retries,
  };
  std::string message;
  if (event_type == "upload.started") {
    message = fmt::format("Upload iniciado: {}", upload.file_name);
  } else if (event_type == "upload.completed") {
    message = fmt::format("Upload concluído: {}", upload.file_name);
  } else if (event_type == "upload.failed") {
    // The error is repeated in the message itself, in addition to its own field, so the text can
    // be read alone.
    message = error ? fmt::format("Upload falhou: {} - {}", upload.file_name, *error)
                    : fmt::format("Upload falhou: {}", upload.file_name);
  } else {
    return std::nullopt;
  }
  if (!job.pool) return std::nullopt;
  return modules::logging::LoggingService::create_upload_log(event_type, params,
                                                             std::move(message));
}

// Stores an entry in a write of its own, as used for started and failed uploads. It returns
// nothing, so a caller cannot mistake a lost entry for a failed upload.
void WorkerActor::persist_upload_log(const ClaimedUpload& job, std::string_view event_type,
                                     std::string_view level, std::optional<std::string> error,
                                     std::optional<std::int64_t> duration_ms,
                                     std::optional<std::int64_t> speed_bps) const {
  auto entry = upload_log_entry(job, event_type, std::move(error), duration_ms, speed_bps);
  if (!entry) {
    // An empty entry has two causes. An unknown event is worth a warning, while a job without a
    // pool is passed over quietly. These names have to match the ones in upload_log_entry, or a
    // new event would be reported as unknown whenever the pool is null.
    if (event_type != "upload.started" && event_type != "upload.completed" &&
        event_type != "upload.failed") {
      telemetry::warn(kTarget,
                      fmt::format("Evento de log desconhecido: {} / {}", event_type, level));
    }
    return;
  }
  auto stored = modules::logging::LoggingService::persist_log(job.pool, std::move(*entry));
  if (!stored) report_log_failure(stored.error());  // on success the service cleared the alert
}

// Also called for the entry written with a completion. A full disk is tested first because it
// raises the alert besides being logged; a passing database error is a warning, and anything else
// an error.
void WorkerActor::report_log_failure(const std::string& e) const {
  if (shared::is_disk_full_db_error(e)) {
    modules::system::raise_if_disk_full(e);
    telemetry::warn(kTarget, "Erro ao persistir log de upload (disco cheio): " + e);
  } else if (shared::is_transient_db_error(e)) {
    telemetry::warn(kTarget, "Erro ao persistir log de upload (transitório): " + e);
  } else {
    telemetry::error(kTarget, "Erro ao persistir log de upload: " + e);
  }
}

// A lost metric costs statistics only, so it is a warning whatever its cause.
void WorkerActor::report_metric_failure(const std::string& e) const {
  telemetry::warn(kTarget,
                  fmt::format("[WorkerActor] - erro ao registrar métrica de upload: {}", e));
}

std::optional<database::repositories::upload_sessions::UploadMetric> WorkerActor::upload_metric(
    const ClaimedUpload& job, const std::string& started_at, const std::string& completed_at,
    std::int64_t duration_ms, std::int64_t bytes, std::string_view status,
    std::optional<std::string> error, double speed) const {
  const PendingUpload& upload = job.upload;
  // A session belongs to one database: a job of another one has no session there.
  if (!session_id_ || session_pool_ != job.pool) {
    // Logged at debug level, as running without a session is an expected state and not a failure.
    telemetry::debug(
        kTarget,
        fmt::format("[WorkerActor] - sem sessão ativa, pulando registro de métrica para {}",
                    upload.file_name));
    return std::nullopt;
  }
  // file_size is the whole file and bytes_uploaded what this run sent: a 100-byte file resumed at
  // 60 has 100 and 40. For failed uploads the caller passes 0.
  return database::repositories::upload_sessions::UploadMetric{
      .upload_id = upload.id,
      .session_id = *session_id_,
      .target_id = upload.target_id,
      .worker_id = detail::saturating_i64(worker_id_),
      .file_name = upload.file_name,
      .file_size = upload.file_size,
      .media_type = upload.media_type,
      .upload_started_at = started_at,
      .upload_completed_at = completed_at,
      .duration_ms = duration_ms,
      .bytes_uploaded = bytes,
      .speed_bytes_per_sec = speed,
      .retries = upload.retries,
      .status = std::string(status),
      .error_message = std::move(error),
  };
}

// Writes the metric row on its own, for failed uploads; a finished one has it stored with the
// completion instead.
void WorkerActor::record_upload_metric_to_db(const ClaimedUpload& job,
                                             const std::string& started_at,
                                             const std::string& completed_at,
                                             std::int64_t duration_ms, std::int64_t bytes,
                                             std::string_view status,
                                             std::optional<std::string> error, double speed) const {
  auto metric = upload_metric(job, started_at, completed_at, duration_ms, bytes, status,
                              std::move(error), speed);
  // No active session in this database: upload_metric has already logged that, so nothing more is
  // said.
  if (!metric) return;
  auto recorded = database::repositories::upload_sessions::record_upload_metric(job.pool, *metric,
                                                                                settings_.sleep);
  if (!recorded) report_metric_failure(recorded.error());
}

}  // namespace tovrel::actors::upload
