#include "actors/upload/worker_actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "actors/monitoring/scan_gate.hpp"
#include "actors/registry_access.hpp"
#include "actors/upload/pool_actor.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/logs.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/targets.hpp"
#include "database/repositories/upload_metrics.hpp"
#include "modules/auth/token.hpp"
#include "modules/logging/service.hpp"
#include "modules/notifications/notify.hpp"
#include "modules/system/disk_alert.hpp"
#include "modules/targets/cleanup.hpp"
#include "modules/tray/state.hpp"
#include "platform/file_state.hpp"
#include "platform/local_filesystem.hpp"
#include "runtime/thread.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/time.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {

constexpr std::string_view kTarget = "app::actors::upload::worker_actor";
constexpr std::string_view kNotAuthenticated = "Usuário não está autenticado";
constexpr std::string_view kTokenMissing = "Token não encontrado (logout)";
constexpr std::string_view kFileGone =
    "Arquivo não encontrado (foi deletado durante processamento)";
constexpr std::string_view kTargetNotFound = "TargetNotFound";
constexpr std::string_view kFailedWriteRetry =
    "[Worker] Falha ao gravar falha do upload - tentando novamente";

namespace held = database::repositories::queue::held_uploads;
using database::repositories::queue::QueueDb;

telemetry::Field worker_tag() { return {"target", "upload.worker"}; }

telemetry::Field optional_field(std::string name, const std::optional<std::int64_t>& value) {
  return {std::move(name),
          telemetry::DebugValue{value ? "Some(" + std::to_string(*value) + ")" : "None"}};
}

using shared::contains;

std::optional<std::string> stored_target_name(const database::PoolHandle& pool,
                                              const std::string& target_id) {
  auto name = database::repositories::get_target_name(pool, target_id);
  if (!name || !*name) return std::nullopt;
  return **name;
}

std::int64_t saturating_i64(std::size_t value) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// file_size * 1000 / d1 with the product saturating; absent when d1 is 0.
std::optional<std::int64_t> bytes_per_second(std::int64_t file_size, std::uint64_t d1) {
  if (d1 == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t size = std::max<std::int64_t>(file_size, 0);
  const std::int64_t product = size > kMax / 1000 ? kMax : size * 1000;
  return product / static_cast<std::int64_t>(std::min<std::uint64_t>(d1, kMax));
}

// The size the notifications carry: a negative stored size counts as 0.
std::uint64_t size_of(const PendingUpload& upload) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(upload.file_size, 0));
}

std::string media_type_of(const PendingUpload& upload) {
  return upload.media_type.value_or("photo");
}

// Nameless folder lookup: any failure leaves the name empty.
std::optional<std::string> folder_name_of(const database::PoolHandle& pool,
                                          const PendingUpload& upload) {
  if (!upload.folder_id) return std::nullopt;
  auto conn = database::repositories::checkout_connection(pool);
  if (!conn) return std::nullopt;
  const bool video = upload.media_type && *upload.media_type == "video";
  const std::string sql = std::string("SELECT nome FROM target_folders WHERE target_id = ?1 AND ") +
                          (video ? "remote_id_video" : "remote_id_foto") + " = ?2 LIMIT 1";
  auto stmt = conn->get().prepare(sql);
  if (!stmt || !stmt->bind_all({upload.target_id, *upload.folder_id})) return std::nullopt;
  auto more = stmt->step();
  if (!more || !*more) return std::nullopt;
  auto name = stmt->row().get<std::string>(0);
  if (!name) return std::nullopt;
  return *name;
}

// The default transfer waits between its own attempts with the worker's sleep.
WorkerDeps with_defaults(WorkerDeps deps, const runtime::SleepFn& sleep) {
  if (deps.fs == nullptr) deps.fs = &platform::real_filesystem();
  if (!deps.transfer) {
    deps.transfer = [sleep, fs = deps.fs](const TransferRequest& request) {
      http::upload::TransferDeps transfer_deps{};
      transfer_deps.sleep = sleep;
      transfer_deps.fs = fs;
      return run_transfer(request, std::move(transfer_deps));
    };
  }
  if (!deps.get_token) deps.get_token = [] { return modules::auth::get_token(); };
  if (!deps.handle_target_not_found) {
    deps.handle_target_not_found = [](const std::string& target_id, const std::string& label) {
      modules::targets::cleanup::handle_target_not_found(target_id, label, stop_watching_through());
    };
  }
  if (!deps.notify_single) {
    deps.notify_single = [](std::string kind, std::string path, std::string name,
                            std::uint64_t size, std::string target_id) {
      modules::notifications::notify_single(std::move(kind), std::move(path), std::move(name), size,
                                            std::move(target_id), std::nullopt);
    };
  }
  if (!deps.notify_error) deps.notify_error = modules::notifications::notify_error;
  if (!deps.mark_completed) {
    deps.mark_completed = [](const database::PoolHandle& pool, const std::string& id,
                             std::int64_t remote_id, const std::vector<AlongsideWrite>& alongside) {
      return database::repositories::queue::mark_upload_completed(pool, id, remote_id, alongside);
    };
  }
  if (!deps.await_ready) {
    deps.await_ready = [](const std::string& target_id, const std::string& path) {
      (void)send_await_file_ready(target_id, path);
    };
  }
  if (!deps.record_registered) {
    deps.record_registered = [](const database::PoolHandle& pool, const std::string& id,
                                std::int64_t remote_id) {
      return database::repositories::queue::record_registered(pool, id, remote_id);
    };
  }
  if (!deps.file_exists) {
    deps.file_exists = [fs = deps.fs](const std::string& path) {
      return platform::exists(*fs, path);
    };
  }
  return deps;
}

}  // namespace

std::expected<std::int64_t, std::string> run_transfer(const TransferRequest& request,
                                                      http::upload::TransferDeps deps) {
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
  deps.before_register = request.before_register;
  deps.mark_registration = request.mark_registration;
  deps.record_multipart = request.record_multipart;
  deps.record_multipart_part = request.record_multipart_part;
  deps.record_multipart_completed = request.record_multipart_completed;
  deps.nothing_sent = request.nothing_sent;
  deps.resumed = request.resumed;
  return http::upload::execute_full_upload_impl(job, deps);
}

std::string classify_error_type(std::string_view error) {
  const std::string lower = shared::to_lower_unicode(error);
  struct Rule {
    std::vector<std::string_view> parts;
    std::string_view type;
  };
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

WorkerActor::WorkerActor(std::size_t worker_id, Sender<WorkerMessage> receiver,
                         Sender<QueueMessage> queue_sender, Sender<MetricsMessage> metrics_sender,
                         WorkerDeps deps, WorkerSettings settings)
    : worker_id_(worker_id),
      receiver_(std::move(receiver)),
      queue_sender_(std::move(queue_sender)),
      metrics_sender_(std::move(metrics_sender)),
      deps_(with_defaults(std::move(deps), settings.sleep)),
      settings_(std::move(settings)) {
  if (!settings_.now_text) settings_.now_text = [] { return shared::now_db(); };
  if (!settings_.paused) settings_.paused = &modules::tray::UPLOADS_PAUSED;
  if (!settings_.initial_scans) settings_.initial_scans = &monitoring::ACTIVE_INITIAL_SCANS;
}

bool WorkerActor::wait_for_start() {
  while (auto message = receiver_->recv()) {
    if (std::holds_alternative<Start>(*message)) return true;
    if (auto* changed = std::get_if<SessionChanged>(&*message)) {
      session_id_ = std::move(changed->session_id);
      session_pool_ = std::move(changed->pool);
      continue;
    }
    if (std::holds_alternative<Wake>(*message)) continue;
    telemetry::debug(kTarget, "[Worker] Recebeu parada (não está rodando)",
                     {{"worker_id", worker_id_}, worker_tag()});
    return false;
  }
  return false;
}

bool WorkerActor::take_control_messages() {
  take_session_changes();
  if (stop_taken_) {
    telemetry::debug(kTarget, "[Worker] Parando processamento",
                     {{"worker_id", worker_id_}, worker_tag()});
    return false;
  }
  return true;
}

// A Wake found outside the wait for it needs nothing: the next pass asks the queue anyway.
void WorkerActor::apply_control(WorkerMessage message) {
  if (std::holds_alternative<Stop>(message)) {
    stop_taken_ = true;
  } else if (auto* changed = std::get_if<SessionChanged>(&message)) {
    session_id_ = std::move(changed->session_id);
    session_pool_ = std::move(changed->pool);
  }
}

void WorkerActor::take_session_changes() {
  // All of them: a session closed and another opened meanwhile must not leave the older id.
  // Messages after a Stop stay unread.
  while (!stop_taken_) {
    auto message = receiver_->try_recv();
    if (!message) return;
    apply_control(std::move(*message));
  }
}

// Every upload of a session has its metric row: a job claimed before the pool opened the
// session (its first workers, a resume) waits for the id instead of transferring without it.
void WorkerActor::await_session(const ClaimedUpload& job) {
  const auto known = [&] { return session_id_.has_value() && session_pool_ == job.pool; };
  if (known() || job.pool == nullptr || !deps_.request_session) return;
  // A job of a database no longer open is abandoned at once; no session will come for it.
  if (auto current = database::get_pool(); !current || *current != job.pool) return;
  if (!deps_.request_session()) return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.session_wait;
  while (!stop_taken_ && !known()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto message = receiver_->recv_for(left);
    if (!message) break;
    apply_control(std::move(*message));
  }
  if (!known()) {
    telemetry::debug(kTarget, "[Worker] Sessão de upload não chegou a tempo, seguindo sem ela",
                     {{"worker_id", worker_id_}, {"upload_id", job.upload.id}, worker_tag()});
  }
}

void WorkerActor::run() {
  if (!wait_for_start()) return;
  for (;;) {
    if (!take_control_messages()) return;
    if (settings_.paused->load()) {
      wait_while_paused();
      continue;
    }
    if (settings_.initial_scans->load() > 0) {
      settings_.sleep(settings_.idle_sleep);
      continue;
    }
    auto answer = request_next_upload();
    if (!answer.row) {
      if (answer.word_promised) {
        wait_for_queue_word();
      } else {
        settings_.sleep(settings_.idle_sleep);
      }
      continue;
    }
    // The pool opens the session of newly pending rows before they can be claimed; its word
    // may have arrived while this request waited. A Stop among them waits for the job's end.
    take_session_changes();
    await_session(*answer.row);
    run_job(*answer.row);
  }
}

void WorkerActor::run_job(const ClaimedUpload& job) {
  auto done = process_upload(job);
  if (!done) after_failure(job, done.error());
}

NextAnswer WorkerActor::request_next_upload() {
  auto [reply, answer] = runtime::oneshot<NextAnswer>();
  if (auto sent = send_message<QueueMessage>(
          queue_sender_,
          NextUpload{.worker_id = worker_id_, .reply = std::move(reply), .wake = receiver_});
      !sent) {
    telemetry::error(
        kTarget, fmt::format("[Worker] Erro ao enviar mensagem para QueueActor: {}", sent.error()),
        {{"worker_id", worker_id_}, {"error", sent.error()}, worker_tag()});
    return {};
  }
  auto got = answer.recv();
  if (!got) return {};
  return std::move(*got);
}

void WorkerActor::wait_for_queue_word() {
  while (!stop_taken_) {
    auto message = receiver_->recv();
    if (!message) {
      // A closed channel brings no word: back to passes at the idle pace.
      settings_.sleep(settings_.idle_sleep);
      return;
    }
    if (std::holds_alternative<Wake>(*message)) return;
    apply_control(std::move(*message));
  }
}

void WorkerActor::wait_while_paused() {
  // Raised before the switch is read again: a resume after that read finds the flag and wakes us.
  paused_wait_->store(true);
  if (settings_.paused->load()) {
    if (auto message = receiver_->recv_for(settings_.idle_sleep)) {
      apply_control(std::move(*message));
    } else if (receiver_->closed()) {
      settings_.sleep(settings_.idle_sleep);
    }
  }
  paused_wait_->store(false);
}

void WorkerActor::after_failure(const ClaimedUpload& job, const std::string& error) {
  const PendingUpload& upload = job.upload;
  if (shared::is_disk_full_db_error(error)) modules::system::raise_if_disk_full(error);
  telemetry::debug(
      kTarget, "[Worker] Erro ao processar upload (já logado por process_upload)",
      {{"worker_id", worker_id_}, {"upload_id", upload.id}, {"error", error}, worker_tag()});
  if (contains(error, kTargetNotFound)) {
    auto name = stored_target_name(job.pool, upload.target_id);
    deps_.handle_target_not_found(
        upload.target_id, name ? *name : fmt::format("Álbum/Evento ID {}", upload.target_id));
    return;
  }
  deps_.notify_error(upload.file_path, upload.file_name, size_of(upload), upload.target_id, error);
}

bool WorkerActor::from_current_pool(const ClaimedUpload& job) const {
  auto current = database::get_pool();
  return current && *current == job.pool && job.pool != nullptr;
}

std::string WorkerActor::target_name_of(const ClaimedUpload& job) const {
  if (!job_target_name_) {
    job_target_name_ = stored_target_name(job.pool, job.upload.target_id).value_or("");
  }
  return *job_target_name_;
}

bool WorkerActor::still_ours(const ClaimedUpload& job) const {
  if (!from_current_pool(job)) return false;
  auto status = QueueDb(job.pool).get_status(job.upload.id);
  // A lookup that fails says nothing about the row: go on and let the writes decide.
  if (!status) return true;
  return *status && **status == "uploading";
}

// A monitored file waits until it is written to its end and is then offered again, which gives
// its row the new size and queues it; a file added by hand is measured here and requeued as a
// passing failure.
void WorkerActor::measure_again(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  if (upload.monitoring_id) {
    deps_.await_ready(upload.target_id, upload.file_path);
    return;
  }
  const auto stamp = platform::stamp_of(upload.file_path, true, *deps_.fs);
  if (!stamp || job.pool == nullptr) return;
  // The row is 'failed' already: a measure that never lands leaves it to be measured at its send.
  auto recorded = retry_write(
      job, "[Worker] Falha ao medir de novo - tentando novamente", outcome_write_rounds(), [&] {
        return QueueDb(job.pool).record_measured_size(
            upload.id, static_cast<std::int64_t>(stamp->size), stamp->ctime_ns);
      });
  if (!recorded) {
    telemetry::warn(kTarget, "[Worker] Erro ao medir de novo arquivo alterado",
                    {{"upload_id", upload.id}, {"error", recorded.error()}, worker_tag()});
  }
}

std::uint32_t WorkerActor::outcome_write_rounds() const {
  return settings_.outcome_write_attempts > 0 ? settings_.outcome_write_attempts - 1 : 0;
}

template <typename Write>
auto WorkerActor::retry_write(const ClaimedUpload& job, std::string_view what, std::uint32_t rounds,
                              const Write& write) const -> decltype(write()) {
  auto written = write();
  auto wait = settings_.completion_first_wait;
  for (std::uint32_t round = 0; !written && round < rounds && is_write_outage(job, written.error());
       ++round) {
    // Still on the job's own database, even after a user switch.
    telemetry::warn(kTarget, what,
                    {{"worker_id", worker_id_},
                     {"upload_id", job.upload.id},
                     {"round", round + 1},
                     {"error", written.error()},
                     worker_tag()});
    settings_.sleep(wait);
    wait = std::min(wait * 2, settings_.completion_longest_wait);
    written = write();
  }
  return written;
}

template <typename Write>
auto WorkerActor::write_outcome(const ClaimedUpload& job, std::string_view what,
                                const Write& write) const -> decltype(write()) {
  auto written = retry_write(job, what, outcome_write_rounds(), write);
  if (!written && is_write_outage(job, written.error())) give_up(job, written.error());
  return written;
}

bool WorkerActor::is_write_outage(const ClaimedUpload& job, const std::string& error) const {
  return shared::is_db_write_outage(error, [&] {
    return job.pool && platform::real_filesystem().stat(job.pool->path().string()).has_value();
  });
}

// Nobody else writes this row's outcome: the recovery returns it to the queue once writes pass.
void WorkerActor::give_up(const ClaimedUpload& job, const std::string& error) const {
  held::orphan(job.upload.id);
  telemetry::warn(
      kTarget, "[Worker] Gravação desistida - upload fica para a recuperação",
      {{"worker_id", worker_id_}, {"upload_id", job.upload.id}, {"error", error}, worker_tag()});
}

std::expected<void, std::string> WorkerActor::complete(
    const ClaimedUpload& job, std::int64_t remote_id,
    const std::vector<AlongsideWrite>& alongside) {
  // The file is registered: its completion gets the longest budget.
  return retry_write(job, "[Worker] Falha ao marcar upload concluído - tentando novamente",
                     settings_.completion_retry_rounds, [&] {
                       return deps_.mark_completed(job.pool, job.upload.id, remote_id, alongside);
                     });
}

std::expected<void, std::string> WorkerActor::process_upload(const ClaimedUpload& job) {
  const PendingUpload& upload = job.upload;
  const JobStart begun{settings_.clock(), settings_.now_text()};
  job_target_name_.reset();
  struct Release {
    const std::string& id;
    ~Release() { held::release(id); }
  } release{upload.id};

  log_job_start(upload);
  if (!still_ours(job)) return abandoned(upload);
  // Every request of this job signs as the user of the database it was claimed from.
  std::optional<modules::auth::SigningAs> signing;
  if (job.pool) signing.emplace(job.pool->path());
  if (auto signed_in = ensure_signed_in(job); !signed_in) return signed_in;
  if (auto present = ensure_file_present(job); !present) return present;
  announce_start(job);

  SendTally tally;
  auto transferred = deps_.transfer(transfer_request(job, tally));
  if (transferred) return finish_transferred(job, begun, *transferred, tally);
  return finish_failed(job, begun, transferred.error());
}

void WorkerActor::log_job_start(const PendingUpload& upload) const {
  telemetry::info(kTarget, "[Worker] Iniciando processamento de upload",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_size", upload.file_size},
                   optional_field("file_id", upload.file_id),
                   optional_field("folder_id", upload.folder_id),
                   worker_tag()});
}

std::expected<void, std::string> WorkerActor::abandoned(const PendingUpload& upload) const {
  telemetry::info(kTarget, "[Worker] Upload abandonado",
                  {{"worker_id", worker_id_}, {"upload_id", upload.id}, worker_tag()});
  return {};
}

std::expected<void, std::string> WorkerActor::ensure_signed_in(const ClaimedUpload& job) const {
  // Only the token's presence counts: the transfer reads it again.
  auto token = deps_.get_token();
  if (token) return {};
  return end_unsigned(job, token.error(), false);
}

std::expected<void, std::string> WorkerActor::end_unsigned(const ClaimedUpload& job,
                                                           const std::string& error,
                                                           bool refused) const {
  const PendingUpload& upload = job.upload;
  if (refused) {
    persist_upload_log(job, "upload.failed", "error", error, std::nullopt, std::nullopt);
    modules::auth::hold_claims_for_refused_token();
  } else {
    telemetry::warn(kTarget,
                    "[Worker] Token não encontrado, pulando upload (usuário não está logado)",
                    {{"worker_id", worker_id_},
                     {"upload_id", upload.id},
                     {"file_name", upload.file_name},
                     {"error", error},
                     worker_tag()});
    persist_upload_log(job, "upload.failed", "error", std::string(kNotAuthenticated), std::nullopt,
                       std::nullopt);
    if (!contains(error, modules::auth::kTokenOfAnotherUser)) {
      modules::auth::hold_claims_for_missing_token();
    }
  }
  if (job.pool != nullptr) {
    auto returned =
        retry_write(job, "[Worker] Falha ao devolver upload à fila - tentando novamente",
                    outcome_write_rounds(), [&] {
                      return database::repositories::queue::return_claimed_uploads(
                          job.pool, {upload}, settings_.sleep);
                    });
    if (!returned) give_up(job, returned.error());
  }
  if (refused) return std::unexpected(error);
  return std::unexpected(std::string(kTokenMissing));
}

std::expected<void, std::string> WorkerActor::ensure_file_present(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  if (deps_.file_exists(upload.file_path)) return {};
  telemetry::warn(kTarget, "[Worker] Arquivo não encontrado (foi deletado durante processamento)",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_path", upload.file_path},
                   worker_tag()});
  auto written = write_outcome(job, kFailedWriteRetry, [&] {
    return QueueDb(job.pool).update_status_unless_cancelled(upload.id, "failed", 0,
                                                            std::string(kFileGone));
  });
  if (!written) return std::unexpected(written.error());
  persist_upload_log(job, "upload.failed", "error", std::string(kFileGone), std::nullopt,
                     std::nullopt);
  return std::unexpected(std::string(kFileGone));
}

void WorkerActor::announce_start(const ClaimedUpload& job) const {
  const PendingUpload& upload = job.upload;
  persist_upload_log(job, "upload.started", "info", std::nullopt, std::nullopt, std::nullopt);
  deps_.notify_single("uploading", upload.file_path, upload.file_name, size_of(upload),
                      upload.target_id);
}

TransferRequest WorkerActor::transfer_request(const ClaimedUpload& job, SendTally& tally) const {
  const PendingUpload& upload = job.upload;
  namespace queue_repo = database::repositories::queue;
  std::optional<http::upload::StoredMultipart> multipart;
  if (upload.multipart_key && upload.multipart_upload_id) {
    multipart = http::upload::StoredMultipart{
        *upload.multipart_key, *upload.multipart_upload_id, upload.multipart_completed,
        http::upload::parts_from_row_text(upload.multipart_parts.value_or(""))};
  }
  return TransferRequest{
      .upload_id = upload.id,
      .target_id = upload.target_id,
      .target_type = upload.target_type,
      .file_path = upload.file_path,
      .media_type = media_type_of(upload),
      .folder_id = upload.folder_id,
      .expected_size = upload.file_size,
      .expected_ctime_ns = upload.file_ctime_ns,
      .replace = upload.replace_existing,
      // The registration mark's own status condition decides whether the row is still ours.
      .before_register = [this, &job = job] { return from_current_pool(job); },
      .storage_name = upload.storage_name,
      .registration_sent = upload.registration_sent,
      .multipart = std::move(multipart),
      .claimed_at = job.claimed_at,
      // A mark that never lands fails the attempt with nothing registered.
      .mark_registration =
          [this, &job = job](std::string_view original_name,
                             std::optional<std::uint32_t> progress) {
            return write_outcome(job, "[Worker] Falha ao marcar registro - tentando novamente",
                                 [&] {
                                   return queue_repo::mark_registration_sent(
                                       job.pool, job.upload.id, original_name, progress);
                                 });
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

std::expected<void, std::string> WorkerActor::finish_transferred(const ClaimedUpload& job,
                                                                 const JobStart& begun,
                                                                 std::int64_t remote_id,
                                                                 const SendTally& tally) {
  const PendingUpload& upload = job.upload;
  modules::system::clear_disk_full();
  log_transferred(upload, remote_id);
  const std::uint64_t d1 = runtime::whole_ms(settings_.clock() - begun.at);
  // A registration found from an earlier run moved no bytes now: it adds no bytes or speed; a
  // resumed upload adds the bytes of the parts it sent.
  const bool nothing_sent = tally.nothing_sent;
  const std::int64_t resumed =
      std::min<std::int64_t>(upload.file_size, static_cast<std::int64_t>(tally.resumed_bytes));
  const std::int64_t sent = nothing_sent ? 0 : upload.file_size - resumed;
  CompletionFailures failures;
  const auto alongside = completion_writes(job, begun, d1, sent, nothing_sent, failures);
  if (auto completed = complete(job, remote_id, alongside); !completed) {
    if (!keep_registered(job, remote_id, completed.error())) give_up(job, completed.error());
    return std::unexpected(completed.error());
  }
  if (failures.log) report_log_failure(*failures.log);
  if (failures.metric) report_metric_failure(*failures.metric);
  announce_completion(upload, d1, sent);
  return {};
}

void WorkerActor::log_transferred(const PendingUpload& upload, std::int64_t remote_id) const {
  telemetry::info(kTarget, "[Worker] Upload concluído com sucesso",
                  {{"worker_id", worker_id_},
                   {"upload_id", upload.id},
                   {"target_id", upload.target_id},
                   {"file_name", upload.file_name},
                   {"file_size", upload.file_size},
                   {"remote_id", remote_id},
                   worker_tag()});
  telemetry::debug(kTarget, "[Worker] Marcando upload como concluído",
                   {{"worker_id", worker_id_},
                    {"upload_id", upload.id},
                    {"target_id", upload.target_id},
                    {"file_name", upload.file_name},
                    {"remote_id", remote_id},
                    worker_tag()});
}

// The log entry and the metric row commit with the completion: one write per finished file.
std::vector<AlongsideWrite> WorkerActor::completion_writes(const ClaimedUpload& job,
                                                           const JobStart& begun, std::uint64_t d1,
                                                           std::int64_t sent, bool nothing_sent,
                                                           CompletionFailures& failures) const {
  const auto speed = nothing_sent ? std::nullopt : bytes_per_second(sent, d1);
  const double metric_speed =
      d1 == 0 ? 0.0 : static_cast<double>(sent) * 1000.0 / static_cast<double>(d1);
  std::vector<AlongsideWrite> alongside;
  if (auto entry = upload_log_entry(job, "upload.completed", std::nullopt,
                                    saturating_i64(static_cast<std::size_t>(d1)), speed)) {
    alongside.push_back([&log_failure = failures.log, row = database::repositories::LogsDb::row_of(
                                                          *entry)](database::Connection& conn) {
      auto stored = database::repositories::LogsDb::add_log_on(conn, row);
      log_failure = stored ? std::nullopt : std::optional<std::string>(stored.error());
      return stored;
    });
  }
  if (auto metric = upload_metric(job, begun.started_at, settings_.now_text(),
                                  saturating_i64(static_cast<std::size_t>(d1)), sent, "success",
                                  std::nullopt, metric_speed)) {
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
  const bool recorded = kept && *kept;
  telemetry::warn(kTarget, "[Worker] Upload registrado sem conclusão gravada",
                  {{"worker_id", worker_id_},
                   {"upload_id", job.upload.id},
                   {"remote_id", remote_id},
                   {"recorded", recorded},
                   {"error", error},
                   worker_tag()});
  return recorded;
}

void WorkerActor::announce_completion(const PendingUpload& upload, std::uint64_t d1,
                                      std::int64_t sent) const {
  deps_.notify_single("completed", upload.file_path, upload.file_name, size_of(upload),
                      upload.target_id);
  if (deps_.upload_finished) deps_.upload_finished();
  if (auto told = send_message<MetricsMessage>(
          metrics_sender_,
          UploadCompleted{.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(sent, 0)),
                          .duration_ms = d1});
      !told) {
    telemetry::error(kTarget, fmt::format("[WorkerActor] - deu erro ao enviar pro MetricsActor: {}",
                                          told.error()));
  }
  const double mbps =
      d1 == 0 ? 0.0 : (static_cast<double>(sent) / 1048576.0) / (static_cast<double>(d1) / 1000.0);
  telemetry::info(kTarget, fmt::format("[WorkerActor] - worker {} terminou: {} ({:.2f} MB/s)",
                                       worker_id_, upload.file_name, mbps));
}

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
  const bool target_gone = contains(error, kTargetNotFound);
  // A monitored file found changed waits for its readiness wait to offer it again, which puts
  // the row back in the queue with the new size: no automatic requeue may send it before.
  const bool changed = shared::is_file_changed_error(error);
  record_failed(job, error, target_gone, changed);
  release_final_multipart(job);
  if (target_gone) return std::unexpected(error);
  if (changed) measure_again(job);

  persist_upload_log(job, "upload.failed", "error", error, std::nullopt, std::nullopt);
  const std::uint64_t d2 = runtime::whole_ms(settings_.clock() - begun.at);
  record_upload_metric_to_db(job, begun.started_at, settings_.now_text(),
                             saturating_i64(static_cast<std::size_t>(d2)), 0, "failed", error, 0.0);
  return std::unexpected(error);
}

void WorkerActor::log_transfer_failure(const PendingUpload& upload, const JobStart& begun,
                                       const std::string& error) const {
  const std::uint64_t d = runtime::whole_ms(settings_.clock() - begun.at);
  if (shared::is_disk_full_db_error(error)) modules::system::raise_if_disk_full(error);
  const std::vector<telemetry::Field> fields{{"worker_id", worker_id_},
                                             {"upload_id", upload.id},
                                             {"target_id", upload.target_id},
                                             {"file_name", upload.file_name},
                                             {"file_size", upload.file_size},
                                             {"file_path", upload.file_path},
                                             {"media_type", media_type_of(upload)},
                                             optional_field("folder_id", upload.folder_id),
                                             {"retries", upload.retries},
                                             {"duration_ms", d},
                                             {"error", error},
                                             {"error_type", classify_error_type(error)},
                                             worker_tag()};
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

// A row that no automatic attempt will send again gives up the upload it kept for one.
void WorkerActor::release_final_multipart(const ClaimedUpload& job) const {
  auto taken = database::repositories::queue::take_finally_failed_multipart(
      job.pool, job.upload.id, kSessionRequeueMaxRetries);
  if (!taken) {
    telemetry::warn(kTarget, "[Worker] Falha ao liberar multipart upload da falha final",
                    {{"upload_id", job.upload.id}, {"error", taken.error()}, worker_tag()});
    return;
  }
  if (*taken) http::upload::abort_left_open({**taken});
}

// A vanished target is final, whatever the stored text says; so is a changed monitored file,
// which its readiness wait offers again.
void WorkerActor::record_failed(const ClaimedUpload& job, const std::string& error,
                                bool target_gone, bool changed) const {
  const PendingUpload& upload = job.upload;
  std::string message = error;
  if (target_gone) {
    auto name = stored_target_name(job.pool, upload.target_id);
    message = fmt::format("Album/Evento não encontrado na API: {}",
                          name ? *name : fmt::format("ID {}", upload.target_id));
  }
  (void)write_outcome(job, kFailedWriteRetry, [&] {
    return QueueDb(job.pool).update_status_unless_cancelled(
        upload.id, "failed", 0, message,
        target_gone || (changed && upload.monitoring_id.has_value()));
  });
}

std::optional<database::repositories::Log> WorkerActor::upload_log_entry(
    const ClaimedUpload& job, std::string_view event_type, std::optional<std::string> error,
    std::optional<std::int64_t> duration_ms, std::optional<std::int64_t> speed_bps) const {
  const PendingUpload& upload = job.upload;
  modules::logging::UploadLogParams params{
      .upload_id = upload.id,
      .file_id = upload.file_id,
      .folder_id = upload.folder_id,
      .monitoring_id = upload.monitoring_id,
      .file_name = upload.file_name,
      .file_size = upload.file_size,
      .media_type = media_type_of(upload),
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
    message = error ? fmt::format("Upload falhou: {} - {}", upload.file_name, *error)
                    : fmt::format("Upload falhou: {}", upload.file_name);
  } else {
    return std::nullopt;
  }
  if (!job.pool) return std::nullopt;
  return modules::logging::LoggingService::create_upload_log(event_type, params,
                                                             std::move(message));
}

void WorkerActor::persist_upload_log(const ClaimedUpload& job, std::string_view event_type,
                                     std::string_view level, std::optional<std::string> error,
                                     std::optional<std::int64_t> duration_ms,
                                     std::optional<std::int64_t> speed_bps) const {
  auto entry = upload_log_entry(job, event_type, std::move(error), duration_ms, speed_bps);
  if (!entry) {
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
    telemetry::debug(
        kTarget,
        fmt::format("[WorkerActor] - sem sessão ativa, pulando registro de métrica para {}",
                    upload.file_name));
    return std::nullopt;
  }
  return database::repositories::upload_sessions::UploadMetric{
      .upload_id = upload.id,
      .session_id = *session_id_,
      .target_id = upload.target_id,
      .worker_id = saturating_i64(worker_id_),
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

void WorkerActor::record_upload_metric_to_db(const ClaimedUpload& job,
                                             const std::string& started_at,
                                             const std::string& completed_at,
                                             std::int64_t duration_ms, std::int64_t bytes,
                                             std::string_view status,
                                             std::optional<std::string> error, double speed) const {
  auto metric = upload_metric(job, started_at, completed_at, duration_ms, bytes, status,
                              std::move(error), speed);
  if (!metric) return;
  auto recorded = database::repositories::upload_sessions::record_upload_metric(job.pool, *metric,
                                                                                settings_.sleep);
  if (!recorded) report_metric_failure(recorded.error());
}

std::string worker_thread_name(std::size_t worker_id) {
  return fmt::format("upload-wkr-{}", worker_id);
}

namespace {
// Nice levels below the writer and the shell: with many workers runnable, the database's writer
// (whose gate every worker waits for) and the window's commands still find a core at once.
constexpr int kWorkerWeightSteps = 5;

void lower_worker_weight() {
  auto lowered = runtime::lower_current_thread_weight(kWorkerWeightSteps);
  if (lowered) return;
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  telemetry::warn(kTarget, "[Worker] - prioridade da thread não reduzida",
                  {{"error", std::generic_category().message(lowered.error())}});
}
}  // namespace

WorkerHandle spawn_worker(std::size_t worker_id, Sender<QueueMessage> queue_sender,
                          Sender<MetricsMessage> metrics_sender, WorkerDeps deps,
                          WorkerSettings settings) {
  auto control = runtime::Channel<WorkerMessage>::create();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto actor = std::make_shared<WorkerActor>(worker_id, control, std::move(queue_sender),
                                             std::move(metrics_sender), std::move(deps),
                                             std::move(settings));
  runtime::start_thread(worker_thread_name(worker_id), [actor, finished](std::stop_token) {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } done{*finished};
    lower_worker_weight();
    actor->run();
  }).detach();
  return WorkerHandle(worker_id, std::move(control), std::move(finished),
                      actor->paused_wait_flag());
}

}  // namespace tovrel::actors::upload
