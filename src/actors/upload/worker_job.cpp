// One job's steps: the checks before the transfer, the transfer with the row's writes bound to
// it, and the finish of either outcome.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "actors/upload/transfer_database.hpp"
#include "actors/upload/worker_actor.hpp"
#include "actors/upload/worker_detail.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "modules/auth/token.hpp"
#include "modules/system/disk_alert.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {

// Takes one claimed upload from its first check to a recorded outcome. process_upload drops a job
// whose row is no longer its own, looks for a token and then for the file, and only then announces
// the start and sends. transfer_request binds the row's writes to the transfer as callbacks; two
// of them fill the SendTally that later tells how many bytes really moved. A remote id leads to
// finish_transferred, an error text to finish_failed, which sorts it into abandoned, unsigned or
// failed. Row writes come before the announcements and records that depend on them.
constexpr std::string_view kTarget = detail::kWorkerLogTarget;
constexpr std::string_view kNotAuthenticated = "Usuário não está autenticado";
constexpr std::string_view kTokenMissing = "Token não encontrado (logout)";
constexpr std::string_view kFileGone =
    "Arquivo não encontrado (foi deletado durante processamento)";

namespace held = database::repositories::queue::held_uploads;
using database::repositories::queue::QueueDb;
using shared::contains;

}  // namespace

// Splits the request in two: plain values go into the UploadJob, callbacks go into deps, and the
// upload routine gets both.
std::expected<std::int64_t, std::string> run_transfer(const TransferRequest& request,
                                                      http::upload::TransferDeps deps) {
  // A negative expected_size is raised to 0 before the cast: -1 would otherwise turn into
  // 18446744073709551615 as an unsigned value.
  const http::upload::UploadJob job{
      .upload_id = request.upload_id,
      .target_id = request.target_id,
      .target_type = request.target_type,
      .file_path = request.file_path,
      .media_type = request.media_type,
      .folder_id = request.folder_id,
      .expected_size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, request.expected_size)),
      .expected_ctime_ns = request.expected_ctime_ns,
      .replace = request.replace,
      .storage_name = request.storage_name,
      .registration_sent = request.registration_sent,
      .multipart = request.multipart,
      .claimed_at = request.claimed_at,
  };
  // The request's callbacks replace whatever deps carried in these seven fields, so a callback
  // left empty in the request ends up empty here too.
  deps.before_register = request.before_register;
  deps.mark_registration = request.mark_registration;
  deps.record_multipart = request.record_multipart;
  deps.record_multipart_part = request.record_multipart_part;
  deps.record_multipart_completed = request.record_multipart_completed;
  deps.nothing_sent = request.nothing_sent;
  deps.resumed = request.resumed;
  // deps is moved away on this line, so every callback has to be in place before it.
  return http::upload::execute_full_upload_impl(job, with_database(std::move(deps)));
}

// True only while the pool in use is the very one the job was claimed from. The null test matters
// when both are null: they would compare equal, yet there is no database to write to.
bool WorkerActor::from_current_pool(const ClaimedUpload& job) const {
  auto current = database::get_pool();
  return current && *current == job.pool && job.pool != nullptr;
}

// Looks the name up once per job and keeps it for the later log entries. A failed lookup is kept
// as an empty string, so it is not tried again until process_upload resets the field for the next
// job.
std::string WorkerActor::target_name_of(const ClaimedUpload& job) const {
  if (!job_target_name_) {
    job_target_name_ = detail::stored_target_name(job.pool, job.upload.target_id).value_or("");
  }
  return *job_target_name_;
}

// Decides whether the job may go on: the pool must still be current and the row still 'uploading'.
// It is a check at one moment only; the writes that follow carry their own conditions.
bool WorkerActor::still_ours(const ClaimedUpload& job) const {
  if (!from_current_pool(job)) return false;
  auto status = QueueDb(job.pool).get_status(job.upload.id);
  // A lookup that fails says nothing about the row: go on and let the writes decide.
  if (!status) return true;
  // The outer value is the lookup, which worked; the inner one is the row. A row that is gone
  // counts as not ours, just like one with another status.
  return *status && **status == "uploading";
}

// Returns success both for a finished upload and for an abandoned one; an error means the job
// ended without a recorded completion. The caller's job must outlive the call, since the guard and
// the callbacks below refer to it.
std::expected<void, std::string> WorkerActor::process_upload(const ClaimedUpload& job) {
  const PendingUpload& upload = job.upload;
  // Two forms of the same moment: the clock value is for durations, the text for the start time in
  // the metric row.
  const JobStart begun{settings_.clock(), settings_.now_text()};
  // Without this reset the log entries of this job would carry the target name of the previous
  // one.
  job_target_name_.reset();
  // Releases the held id on every way out, early returns and exceptions included. Being declared
  // before the other locals, it is destroyed after them, so the id stays held until the outcome
  // has been written or given up.
  struct Release {
    const std::string& id;
    ~Release() { held::release(id); }
  } release{upload.id};

  log_job_start(upload);
  if (!still_ours(job)) return abandoned(upload);
  // Every request of this job signs as the user of the database it was claimed from.
  std::optional<modules::auth::SigningAs> signing;
  // The optional lives to the end of the function, so the signing covers the token check, the
  // transfer and the handling of its outcome.
  if (job.pool) signing.emplace(job.pool->path());
  // The token is checked before the file on purpose: a missing token sends the row back to the
  // queue, while a missing file marks it 'failed'. With both missing, the row is queued again and
  // the file is looked at on a later attempt.
  if (auto signed_in = ensure_signed_in(job); !signed_in) return signed_in;
  if (auto present = ensure_file_present(job); !present) return present;
  // Comes after both checks, so a job they stop leaves no "upload.started" entry and sends no
  // "uploading" notice.
  announce_start(job);

  // Has to be declared before the transfer and outlive it, because two callbacks write into it by
  // reference.
  SendTally tally;
  auto transferred = deps_.transfer(transfer_request(job, tally));
  if (transferred) return finish_transferred(job, begun, *transferred, tally);
  return finish_failed(job, begun, transferred.error());
}

// Written before the ownership check, so an abandoned job has this line too, followed by the one
// from abandoned.
void WorkerActor::log_job_start(const PendingUpload& upload) const {
  telemetry::info(kTarget, "[Worker] Iniciando processamento de upload",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_size", upload.file_size},
                   detail::optional_field("file_id", upload.file_id),
                   detail::optional_field("folder_id", upload.folder_id),
                   detail::worker_tag()});
}

// Ends the job as a success without touching the row, whose status now belongs to whoever changed
// it. No log entry or metric row is stored either. Reached from the first ownership check and from
// a transfer that reports kAbandonedText.
std::expected<void, std::string> WorkerActor::abandoned(const PendingUpload& upload) const {
  telemetry::info(kTarget, "[Worker] Upload abandonado",
                  {{"worker_id", worker_id_}, {"upload_id", upload.id}, detail::worker_tag()});
  return {};
}

std::expected<void, std::string> WorkerActor::ensure_signed_in(const ClaimedUpload& job) const {
  // Only the token's presence counts: the transfer reads it again.
  auto token = deps_.get_token();
  if (token) return {};
  return end_unsigned(job, token.error(), false);
}

// Ends a job for want of a usable token. The fault lies with the sign-in and not with the file, so
// the row goes back to the queue instead of becoming 'failed'. refused is true when the server
// answered 401, false when no token could be had at all.
std::expected<void, std::string> WorkerActor::end_unsigned(const ClaimedUpload& job,
                                                           const std::string& error,
                                                           bool refused) const {
  const PendingUpload& upload = job.upload;
  if (refused) {
    // For a refused token the stored entry keeps the server's own error text; for a missing one,
    // below, it gets the fixed "not authenticated" text and the cause goes to telemetry only.
    persist_upload_log(job, "upload.failed", "error", error, std::nullopt, std::nullopt);
    modules::auth::hold_claims_for_refused_token();
  } else {
    telemetry::warn(kTarget,
                    "[Worker] Token não encontrado, pulando upload (usuário não está logado)",
                    {{"worker_id", worker_id_},
                     {"upload_id", upload.id},
                     {"file_name", upload.file_name},
                     {"error", error},
                     detail::worker_tag()});
    persist_upload_log(job, "upload.failed", "error", std::string(kNotAuthenticated), std::nullopt,
                       std::nullopt);
    // A token of another user is not a missing one, so it does not hold the claims; the row is
    // still returned to the queue below.
    if (!contains(error, modules::auth::kTokenOfAnotherUser)) {
      modules::auth::hold_claims_for_missing_token();
    }
  }
  // Holding the claims comes before returning the row; in the other order the row could be claimed
  // again at once and end here a second time.
  if (job.pool != nullptr) {
    auto returned =
        retry_write(job, "[Worker] Falha ao devolver upload à fila - tentando novamente",
                    outcome_write_rounds(), [&] {
                      return database::repositories::queue::return_claimed_uploads(
                          job.pool, {upload}, settings_.sleep);
                    });
    // After the last round the row still says it is being uploaded, so it is left to the recovery.
    if (!returned) give_up(job, returned.error());
  }
  // A refused token passes the original error on, while a missing one gives the caller the fixed
  // logout text whatever the cause was.
  if (refused) return std::unexpected(error);
  return std::unexpected(std::string(kTokenMissing));
}

// Catches a file deleted between queueing and sending, and marks its row 'failed' before any
// transfer is tried.
std::expected<void, std::string> WorkerActor::ensure_file_present(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  if (deps_.file_exists(upload.file_path)) return {};
  telemetry::warn(kTarget, "[Worker] Arquivo não encontrado (foi deletado durante processamento)",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_path", upload.file_path},
                   detail::worker_tag()});
  auto written = write_outcome(job, detail::kFailedWriteRetry, [&] {
    return QueueDb(job.pool).update_status_unless_cancelled(upload.id, "failed", 0,
                                                            std::string(kFileGone));
  });
  // If the status could not be written, the caller gets the write's error and no "upload.failed"
  // entry is stored, so the log does not claim an outcome the row lacks.
  if (!written) return std::unexpected(written.error());
  persist_upload_log(job, "upload.failed", "error", std::string(kFileGone), std::nullopt,
                     std::nullopt);
  return std::unexpected(std::string(kFileGone));
}

void WorkerActor::announce_start(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  // No error, duration or speed is passed, as nothing has been sent yet.
  persist_upload_log(job, "upload.started", "info", std::nullopt, std::nullopt, std::nullopt);
  deps_.notify_single("uploading", upload.file_path, upload.file_name, detail::size_of(upload),
                      upload.target_id);
}

// Builds the request with its callbacks, which let the transfer update the row without knowing the
// queue. They refer to this worker, the job and the tally, so the request must not be used after
// process_upload returns.
TransferRequest WorkerActor::transfer_request(const ClaimedUpload& job, SendTally& tally) const {
  const PendingUpload& upload = job.upload;
  namespace queue_repo = database::repositories::queue;
  std::optional<http::upload::StoredMultipart> multipart;
  // Resuming needs both the key and the upload id. With either absent the optional stays empty and
  // the transfer gets no earlier upload to go on with; absent parts are read as an empty text.
  if (upload.multipart_key && upload.multipart_upload_id) {
    multipart = http::upload::StoredMultipart{
        *upload.multipart_key, *upload.multipart_upload_id, upload.multipart_completed,
        http::upload::parts_from_row_text(upload.multipart_parts.value_or(""))};
  }
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field has to be placed accordingly.
  return TransferRequest{
      .upload_id = upload.id,
      .target_id = upload.target_id,
      .target_type = upload.target_type,
      .file_path = upload.file_path,
      .media_type = detail::media_type_of(upload),
      .folder_id = upload.folder_id,
      .expected_size = upload.file_size,
      .expected_ctime_ns = upload.file_ctime_ns,
      .replace = upload.replace_existing,
      // The registration mark's own status condition decides whether the row is still ours.
      .before_register = [this, &job = job] { return from_current_pool(job); },
      .storage_name = upload.storage_name,
      .registration_sent = transfer_mark(upload.registration_sent),
      .multipart = std::move(multipart),
      .claimed_at = job.claimed_at,
      // A mark that never lands fails the attempt with nothing registered.
      .mark_registration =
          [this, &job = job](std::string_view original_name,
                             std::optional<std::uint32_t> progress) {
            // This mark goes through write_outcome with its retry message, unlike the multipart
            // records below, which call the queue directly and hand its result to the transfer.
            return transfer_mark(
                write_outcome(job, "[Worker] Falha ao marcar registro - tentando novamente", [&] {
                  return queue_repo::mark_registration_sent(job.pool, job.upload.id, original_name,
                                                            progress);
                }));
          },
      .record_multipart =
          [&job = job](std::string_view key, std::string_view upload_id) {
            return queue_repo::record_multipart_upload(job.pool, job.upload.id, key, upload_id);
          },
      // The part goes to the row with the progress it brings, in one write.
      .record_multipart_part =
          [&job = job](std::string_view upload_id, const http::upload::CompletedPart& part,
                       std::uint32_t percent) {
            return queue_repo::record_multipart_part(
                job.pool, job.upload.id, upload_id,
                {part.part_number, part.e_tag, static_cast<std::int64_t>(part.size)}, percent);
          },
      .record_multipart_completed =
          [&job = job] { return queue_repo::record_multipart_completed(job.pool, job.upload.id); },
      .nothing_sent = [&tally = tally] { tally.nothing_sent = true; },
      .resumed = [&tally = tally](std::uint64_t bytes) { tally.resumed_bytes = bytes; },
  };
}

// Records a transfer that returned a remote id: measures it, writes the completion with its log
// and metric rows, and only then tells the rest of the program.
std::expected<void, std::string> WorkerActor::finish_transferred(const ClaimedUpload& job,
                                                                 const JobStart& begun,
                                                                 std::int64_t remote_id,
                                                                 const SendTally& tally) {
  const PendingUpload& upload = job.upload;
  modules::system::clear_disk_full();
  log_transferred(upload, remote_id);
  // Measured before the completion is written, so retries of that write do not lengthen the
  // upload's duration or lower its speed.
  const std::uint64_t d1 = runtime::whole_ms(settings_.clock() - begun.at);
  // A registration found from an earlier run moved no bytes now: it adds no bytes or speed; a
  // resumed upload adds the bytes of the parts it sent.
  const bool nothing_sent = tally.nothing_sent;
  // The cap keeps sent from going negative. With a file of 100 bytes, 60 resumed bytes leave 40
  // sent; 120 resumed bytes are cut to 100 and leave 0.
  const std::int64_t resumed =
      std::min<std::int64_t>(upload.file_size, static_cast<std::int64_t>(tally.resumed_bytes));
  const std::int64_t sent = nothing_sent ? 0 : upload.file_size - resumed;
  CompletionFailures failures;
  // The returned writes keep references into failures, which therefore has to stay alive until
  // complete has returned.
  const auto alongside = completion_writes(job, begun, d1, sent, nothing_sent, failures);
  if (auto completed = complete(job, remote_id, alongside); !completed) {
    // The file is registered remotely by now, so its remote id is saved on the row first; the row
    // is left to the recovery only when that fails. Either way the error is returned and no
    // completion is announced.
    if (!keep_registered(job, remote_id, completed.error())) give_up(job, completed.error());
    return std::unexpected(completed.error());
  }
  // Reported here and not inside the writes, so that a failure in one round which a later round
  // made good is not reported.
  if (failures.log) report_log_failure(*failures.log);
  if (failures.metric) report_metric_failure(*failures.metric);
  announce_completion(upload, d1, sent);
  return {};
}

// Runs before the completion is written: this line shows that the transfer ended, not that the row
// is completed.
void WorkerActor::log_transferred(const PendingUpload& upload, std::int64_t remote_id) const {
  telemetry::info(kTarget, "[Worker] Upload concluído com sucesso",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_size", upload.file_size},
                   {"remote_id", remote_id},
                   detail::worker_tag()});
  telemetry::debug(kTarget, "[Worker] Marcando upload como concluído",
                   {{"worker_id", worker_id_},
                    {"upload_id", upload.id},
                    {"target_id", upload.target_id},
                    {"file_name", upload.file_name},
                    {"remote_id", remote_id},
                    detail::worker_tag()});
}

// Called only once the completion is stored. Nothing in here can change the outcome any more; a
// metrics message that cannot be sent is just logged.
void WorkerActor::announce_completion(const PendingUpload& upload, std::uint64_t d1,
                                      std::int64_t sent) const {
  deps_.notify_single("completed", upload.file_path, upload.file_name, detail::size_of(upload),
                      upload.target_id);
  if (deps_.upload_finished) deps_.upload_finished();
  // Carries the bytes sent in this run, not the file size, so resumed parts are not counted twice.
  if (auto told = send_message<MetricsMessage>(
          metrics_sender_,
          UploadCompleted{.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(sent, 0)),
                          .duration_ms = d1});
      !told) {
    telemetry::error(kTarget, fmt::format("[WorkerActor] - deu erro ao enviar pro MetricsActor: {}",
                                          told.error()));
  }
  // Mebibytes per second, with 0 for a zero duration to avoid dividing by it. For 52428800 bytes
  // in 4000 ms this is 50 / 4, shown as 12.50 MB/s.
  const double mbps =
      d1 == 0 ? 0.0 : (static_cast<double>(sent) / 1048576.0) / (static_cast<double>(d1) / 1000.0);
  telemetry::info(kTarget, fmt::format("[WorkerActor] - worker {} terminou: {} ({:.2f} MB/s)",
                                       worker_id_, upload.file_name, mbps));
}

// Sorts the error from the mildest case to the final ones. The early returns must stay ahead of
// record_failed, because abandoned and unsigned jobs may not turn their row into 'failed'.
std::expected<void, std::string> WorkerActor::finish_failed(const ClaimedUpload& job,
                                                            const JobStart& begun,
                                                            const std::string& error) const {
  const PendingUpload& upload = job.upload;
  if (error == kAbandonedText) return abandoned(upload);
  if (modules::auth::is_token_unavailable(error)) return end_unsigned(job, error, false);
  log_transfer_failure(upload, begun, error);
  // A refused token is the account's trouble, not the file's.
  if (shared::has_http_status(shared::to_lower_unicode(error), 401)) {
    return end_unsigned(job, error, true);
  }
  const bool target_gone = contains(error, detail::kTargetNotFound);
  // A monitored file found changed waits for its readiness wait to offer it again, which puts
  // the row back in the queue with the new size: no automatic requeue may send it before.
  const bool changed = shared::is_file_changed_error(error);
  // The row must be 'failed' before the next two steps: release_final_multipart asks for the
  // upload of a finally failed row, and measure_again relies on that status too.
  record_failed(job, error, target_gone, changed);
  release_final_multipart(job);
  // A vanished target stops here: there is nothing to measure again, and neither the log entry nor
  // the metric row below is written.
  if (target_gone) return std::unexpected(error);
  if (changed) measure_again(job);

  persist_upload_log(job, "upload.failed", "error", error, std::nullopt, std::nullopt);
  const std::uint64_t d2 = runtime::whole_ms(settings_.clock() - begun.at);
  // A failed upload is recorded with 0 bytes and speed 0, even if some parts had gone out before
  // the error.
  record_upload_metric_to_db(job, begun.started_at, settings_.now_text(),
                             detail::saturating_i64(static_cast<std::size_t>(d2)), 0, "failed",
                             error, 0.0);
  return std::unexpected(error);
}

void WorkerActor::log_transfer_failure(const PendingUpload& upload, const JobStart& begun,
                                       const std::string& error) const {
  const std::uint64_t d = runtime::whole_ms(settings_.clock() - begun.at);
  // The disk alert is raised first and does not depend on the level chosen below.
  if (shared::is_disk_full_db_error(error)) modules::system::raise_if_disk_full(error);
  const std::vector<telemetry::Field> fields{{"worker_id", worker_id_},
                                             {"upload_id", upload.id},
                                             {"target_id", upload.target_id},
                                             {"file_name", upload.file_name},
                                             {"file_size", upload.file_size},
                                             {"file_path", upload.file_path},
                                             {"media_type", detail::media_type_of(upload)},
                                             detail::optional_field("folder_id", upload.folder_id),
                                             {"retries", upload.retries},
                                             {"duration_ms", d},
                                             {"error", error},
                                             {"error_type", classify_error_type(error)},
                                             detail::worker_tag()};
  // Only the level and the wording differ between the branches; how the row is treated is decided
  // in finish_failed.
  if (shared::is_warning_error(error)) {
    telemetry::log(
        telemetry::Level::Warn, kTarget,
        fmt::format("[Worker] Upload falhou (aviso local, rede ou ausência de recurso): {}", error),
        fields);
  } else {
    telemetry::log(telemetry::Level::Error, kTarget,
                   fmt::format("[Worker] Upload falhou: {}", error), fields);
  }
}

}  // namespace tovrel::actors::upload
