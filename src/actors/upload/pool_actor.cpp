#include "actors/upload/pool_actor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "database/pending_signal.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/upload_sessions.hpp"
#include "modules/system/metrics.hpp"
#include "modules/system/power_assertion.hpp"
#include "modules/tray/state.hpp"
#include "modules/upload/recovery.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/tick_schedule.hpp"
#include "shared/error_helpers.hpp"
#include "shared/time.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {

constexpr std::string_view kTarget = "app::actors::upload::pool_actor";

namespace queue_repo = database::repositories::queue;
namespace sessions = database::repositories::upload_sessions;

telemetry::Field tag() { return {"target", "upload.pool"}; }

// Drops the pool's hold on a worker: a queued Stop is still delivered, a worker waiting for
// Start ends, a running one goes on until it takes its control messages.
void close_channel(const Sender<WorkerMessage>& sender) {
  if (sender) sender->close();
}

}  // namespace

std::size_t target_workers(std::uint64_t work) {
  struct Step {
    std::uint64_t up_to;
    std::size_t workers;
  };
  static constexpr std::array<Step, 10> kTable{{{5, 1},
                                                {20, 3},
                                                {50, 5},
                                                {100, 10},
                                                {200, 15},
                                                {400, 20},
                                                {600, 30},
                                                {1000, 40},
                                                {2000, 60},
                                                {5000, 80}}};
  std::size_t workers = 100;
  for (const auto& step : kTable) {
    if (work <= step.up_to) {
      workers = step.workers;
      break;
    }
  }
  return std::clamp(workers, kMinWorkers, kMaxWorkers);
}

PoolActor::PoolActor(Sender<PoolMessage> receiver, Sender<QueueMessage> queue_sender,
                     Sender<MetricsMessage> metrics_sender, UploadActorSettings settings)
    : receiver_(std::move(receiver)),
      queue_sender_(std::move(queue_sender)),
      metrics_sender_(std::move(metrics_sender)),
      settings_(std::move(settings)),
      spawner_(settings_.spawn_worker),
      created_at_(settings_.clock()) {
  if (!spawner_) {
    // A worker that claims a row before it knows the session asks for it, as new rows do.
    if (!settings_.worker_deps.request_session) {
      settings_.worker_deps.request_session = [channel = receiver_] {
        return channel->send(PendingRows{});
      };
    }
    if (!settings_.worker_deps.upload_finished) {
      settings_.worker_deps.upload_finished =
          completion_counter(receiver_, kCompletionsPerMemoryReturn);
    }
    spawner_ = [this](std::size_t id) {
      return spawn_worker(id, queue_sender_, metrics_sender_, settings_.worker_deps,
                          settings_.worker);
    };
  }
}

void PoolActor::run() {
  telemetry::debug(kTarget, "[Pool] Iniciando pool de workers",
                   {{"min_workers", kMinWorkers}, {"max_workers", kMaxWorkers}, tag()});
  scale_to(kMinWorkers);
  // New pending rows reach the pool first, so that their session is open before they are
  // claimed; one word at a time is enough.
  const auto word_queued = std::make_shared<std::atomic<bool>>(false);
  pending_word_queued_ = word_queued;
  const auto listening = database::on_pending_rows([channel = receiver_, word_queued] {
    if (!word_queued->exchange(true)) (void)channel->send(PendingRows{});
  });
  telemetry::debug(kTarget, "[Pool] Aguardando banco de dados ser inicializado...", {tag()});
  if (!await_database()) return;
  close_orphan_sessions();
  telemetry::info(kTarget, "[Pool] Banco inicializado, iniciando auto-scaling", {tag()});

  runtime::TickSchedule schedule(settings_.clock(), settings_.resize_interval,
                                 runtime::MissedTicks::Skip);
  // When a tick and a message are both ready they take turns.
  bool tick_turn = true;
  for (;;) {
    const auto now = settings_.clock();
    if (tick_turn && schedule.take_if_due(now)) {
      tick();
      tick_turn = false;
      continue;
    }
    tick_turn = true;
    const auto wait = now < schedule.next_due()
                          ? std::chrono::ceil<std::chrono::milliseconds>(schedule.next_due() - now)
                          : std::chrono::milliseconds(0);
    if (auto message = receiver_->recv_for(wait)) {
      handle(std::move(*message));
      if (ended_) return;
      continue;
    }
    if (receiver_->closed()) return;
  }
}

bool PoolActor::await_database() {
  const auto is_end = [](const PoolMessage& m) { return std::holds_alternative<EndForExit>(m); };
  while (!settings_.database_ready()) {
    if (auto end = receiver_->recv_first_for(is_end, settings_.database_poll)) {
      handle(std::move(*end));
      return false;
    }
    if (receiver_->closed()) return false;
  }
  return true;
}

void PoolActor::tick() {
  auto current = database::get_pool();
  if (session_id_ && session_pool_ != (current ? *current : nullptr)) {
    // A session belongs to one database: after a user switch it ends on the old one, and the
    // new database gets its own once it has work.
    modules::system::release_upload_power_assertion();
    end_upload_session(false);
    queue_was_empty_ = true;
  }
  return_orphaned_rows();
  std::uint64_t work = 0;
  // While paused the waiting rows are not work: the session and the inhibition last only as
  // long as the transfers already running.
  if (paused()) {
    (void)send_message<QueueMessage>(queue_sender_, ReturnBuffered{});
  } else {
    if (auto waiting = queue_repo::get_queue_size(); !waiting) {
      telemetry::info(kTarget, "⚠️ [Pool] Erro ao obter tamanho da fila",
                      {{"error", waiting.error()}, tag()});
    } else if (*waiting > 0) {
      work += static_cast<std::uint64_t>(*waiting);
    }
  }
  // Claimed and transferring rows are work too: the session and the assertion last while any
  // upload runs.
  if (auto uploading = queue_repo::get_uploading_count(); uploading && *uploading > 0) {
    work += static_cast<std::uint64_t>(*uploading);
  }
  auto_scale(work);
  give_memory_back_after_drain();
}

void PoolActor::handle(PoolMessage message) {
  if (std::holds_alternative<PendingRows>(message)) {
    pending_rows();
    return;
  }
  if (auto* end = std::get_if<EndForExit>(&message)) {
    end_for_exit();
    (void)end->reply.send(true);
    return;
  }
  if (std::holds_alternative<ReturnMemory>(message)) {
    give_memory_back();
    return;
  }
  auto& request = std::get<GetMetrics>(message);
  (void)request.reply.send(metrics());
}

void PoolActor::end_for_exit() {
  ended_ = true;
  modules::system::release_upload_power_assertion();
  end_upload_session(false);
  scale_to(0);
}

void PoolActor::pending_rows() {
  if (pending_word_queued_) pending_word_queued_->store(false);
  if (paused()) return;
  // A resume is such a word: the workers waiting out the pause start at once.
  for (const auto& handle : handles_) {
    if (handle.waiting_out_pause()) (void)handle.sender()->send(Wake{});
  }
  // The session, and the workers' word of it, come before the queue ends its back-off: an
  // upload claimed before them would belong to no session.
  if (!session_id_) tick();
  (void)send_message<QueueMessage>(queue_sender_, PendingRows{});
}

bool PoolActor::paused() const {
  return settings_.worker.paused != nullptr ? settings_.worker.paused->load()
                                            : modules::tray::UPLOADS_PAUSED.load();
}

void PoolActor::auto_scale(std::uint64_t work) {
  cleanup_workers();
  current_workers_ = handles_.size();
  handle_queue_transition(work == 0);
  if (session_id_) snapshots_.push_back(current_workers_);
  const std::size_t desired = target_workers(work);
  if (desired == handles_.size()) return;
  telemetry::debug(kTarget, "[Pool] Auto-scaling workers",
                   {{"current_workers", current_workers_},
                    {"target_workers", desired},
                    {"queue_size", work},
                    tag()});
  scale_to(desired);
}

void PoolActor::cleanup_workers() {
  std::erase_if(handles_, [this](const WorkerHandle& handle) {
    if (!handle.finished()) return false;
    if (auto it = senders_.find(handle.id()); it != senders_.end()) {
      close_channel(it->second);
      senders_.erase(it);
    }
    telemetry::debug(kTarget, "[Pool] Worker limpo da lista (finished)",
                     {{"worker_id", handle.id()}, tag()});
    return true;
  });
}

void PoolActor::scale_to(std::size_t target) {
  const std::size_t current = handles_.size();
  if (current < target) {
    telemetry::debug(kTarget, "[Pool] Escalando workers",
                     {{"current_workers", current}, {"target_workers", target}, tag()});
    std::size_t next = 1;
    for (const auto& handle : handles_) next = std::max(next, handle.id() + 1);
    for (std::size_t i = 0; i < target - current; ++i) start_worker(next + i);
  } else if (current > target) {
    telemetry::debug(kTarget, "[Pool] Iniciando graceful shutdown de workers",
                     {{"current_workers", current},
                      {"target_workers", target},
                      {"workers_to_stop", current - target},
                      tag()});
    for (std::size_t n = 0; n < current - target && !handles_.empty(); ++n) {
      WorkerHandle newest = std::move(handles_.back());
      handles_.pop_back();
      if (auto it = senders_.find(newest.id()); it != senders_.end()) {
        const Sender<WorkerMessage> sender = std::move(it->second);
        senders_.erase(it);
        if (sender->send(Stop{})) {
          telemetry::debug(kTarget, "[Pool] Stop enviado para worker",
                           {{"worker_id", newest.id()}, tag()});
        }
      }
      close_channel(newest.sender());
      stopping_.push_back(std::move(newest));
    }
  }
  current_workers_ = handles_.size();
}

void PoolActor::start_worker(std::size_t id) {
  WorkerHandle handle = spawner_(id);
  const Sender<WorkerMessage>& sender = handle.sender();
  if (auto started = send_message<WorkerMessage>(sender, Start{}); !started) {
    telemetry::error(kTarget, "[Pool] Erro ao iniciar worker",
                     {{"worker_id", id}, {"error", started.error()}, tag()});
  } else {
    telemetry::debug(kTarget, "[Pool] Worker iniciado", {{"worker_id", id}, tag()});
    if (session_id_) {
      sender->send(SessionChanged{.session_id = session_id_, .pool = session_pool_});
    }
    auto [it, added] = senders_.try_emplace(id, sender);
    if (!added) {
      close_channel(it->second);
      it->second = sender;
    }
  }
  handles_.push_back(std::move(handle));
}

PoolMetrics PoolActor::metrics() {
  PoolMetrics out;
  out.workers = current_workers_;
  if (auto uploading = queue_repo::get_uploading_count(); uploading && *uploading > 0) {
    out.active_now = std::min(static_cast<std::size_t>(*uploading), current_workers_);
  }
  auto [reply, answer] = runtime::oneshot<UploadStats>();
  if (send_message<MetricsMessage>(metrics_sender_, GetStats{.reply = std::move(reply)})) {
    if (auto stats = answer.recv_for(settings_.metrics_wait)) {
      out.total_sent = stats->total_uploads;
      out.total_bytes = stats->total_bytes;
      out.throughput_mbps = stats->throughput_mbps;
    }
  }
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(settings_.clock() - created_at_).count();
  if (secs > 0) {
    out.files_per_min = static_cast<double>(out.total_sent) / static_cast<double>(secs) * 60.0;
  }
  out.cpu_usage = static_cast<double>(modules::system::CPU_USAGE.load()) / 100.0;
  out.ram_usage = static_cast<double>(modules::system::RAM_USAGE.load()) / 100.0;
  out.max_workers_by_throughput = kMaxWorkers;
  out.throttle_factor = 1.0;
  return out;
}

void PoolActor::handle_queue_transition(bool empty) {
  bool requeued = false;
  if (queue_was_empty_ && !empty) {
    modules::system::acquire_upload_power_assertion();
    start_upload_session();
  } else if (!queue_was_empty_ && empty) {
    modules::system::release_upload_power_assertion();
    requeued = end_upload_session(true);
    log_truncation_due_ = true;
    memory_return_due_ = true;
    drained_at_ = settings_.clock();
  }
  queue_was_empty_ = empty;
  if (empty && log_truncation_due_) truncate_write_ahead_log();
  // A drained queue sends retryable failures back even when no session closed: a busy stretch
  // shorter than a tick never opens one.
  if (empty && !requeued) requeue_drained_failures();
}

// A drained queue is the quiet moment to give the write-ahead log's space back; a reader or
// writer in the way leaves it for the next quiet tick.
void PoolActor::truncate_write_ahead_log() {
  auto pool = database::get_pool();
  if (!pool) {
    log_truncation_due_ = false;
    return;
  }
  auto truncated = database::truncate_write_ahead_log(**pool);
  if (!truncated) {
    telemetry::debug(kTarget, "[Pool] Erro ao truncar o log de escrita com a fila vazia",
                     {{"error", truncated.error()}, tag()});
  }
  log_truncation_due_ = truncated && !*truncated;
}

// A run of many files leaves page caches and freed heap behind that an idle program need not
// keep.
void PoolActor::give_memory_back() {
  if (settings_.give_memory_back) return settings_.give_memory_back();
  database::give_memory_back();
}

// A worker frees what it held (its transfer's and connection's memory) only when it ends; a
// stopped worker that has not ended half a minute after the drain is not waited for.
void PoolActor::give_memory_back_after_drain() {
  constexpr auto kLongestWait = std::chrono::seconds(30);
  std::erase_if(stopping_, [](const WorkerHandle& handle) { return handle.finished(); });
  if (!memory_return_due_) return;
  if (!stopping_.empty() && settings_.clock() - drained_at_ < kLongestWait) return;
  memory_return_due_ = false;
  give_memory_back();
}

std::function<void()> completion_counter(Sender<PoolMessage> pool, std::uint64_t every) {
  return [pool = std::move(pool), every, count = std::make_shared<std::atomic<std::uint64_t>>(0)] {
    if ((count->fetch_add(1) + 1) % every == 0) (void)pool->send(ReturnMemory{});
  };
}

// A row whose worker gave up its outcome write counts as work while it stays 'uploading': it
// goes back to the queue at the first tick that can write, not at the next stalled recovery.
void PoolActor::return_orphaned_rows() {
  if (auto returned = modules::upload::return_orphaned_uploads(settings_.sleep); !returned) {
    telemetry::debug(kTarget, "[Pool] Erro ao devolver uploads órfãos à fila",
                     {{"error", returned.error()}, tag()});
  }
}

void PoolActor::requeue_drained_failures() {
  auto requeued = queue_repo::requeue_failed_uploads_by_target(
      std::nullopt, kSessionRequeueMaxRetries, settings_.sleep);
  if (!requeued) {
    // Tried again on the next quiet tick; signed out, every tick would fail the same way.
    telemetry::debug(kTarget, "[Pool] Erro ao reenfileirar uploads falhados com a fila vazia",
                     {{"error", requeued.error()}, tag()});
  } else if (*requeued > 0) {
    telemetry::info(
        kTarget,
        fmt::format("[Pool] {} upload(s) falhado(s) reenfileirado(s) para retry automático (max "
                    "{} tentativas)",
                    *requeued, kSessionRequeueMaxRetries),
        {{"requeued_count", *requeued}, {"max_retries", kSessionRequeueMaxRetries}, tag()});
  }
}

void PoolActor::start_upload_session() {
  auto pool = database::get_pool();
  auto id = pool ? sessions::start_or_resume_session(*pool, now_text())
                 : std::expected<std::string, std::string>(std::unexpect, pool.error());
  if (!id) {
    telemetry::error(kTarget, "[Pool] Erro ao iniciar sessão", {{"error", id.error()}, tag()});
    session_id_.reset();
    return;
  }
  telemetry::debug(kTarget, "[Pool] Sessão de upload iniciada", {{"session_id", *id}, tag()});
  session_id_ = std::move(*id);
  session_pool_ = *pool;
  snapshots_.clear();
  broadcast_session_id(session_id_);
}

bool PoolActor::end_upload_session(bool requeue) {
  const std::optional<std::string> id = std::exchange(session_id_, std::nullopt);
  const database::PoolHandle pool = std::exchange(session_pool_, nullptr);
  if (!id) return false;

  // The old user's failures after a switch wait for that user's next drained queue.
  if (requeue) {
    auto requeued = queue_repo::requeue_failed_uploads_by_target(
        std::nullopt, kSessionRequeueMaxRetries, settings_.sleep);
    if (!requeued) {
      telemetry::warn(kTarget,
                      "[Pool] Erro ao tentar reenfileirar uploads falhados (não crítico, continua)",
                      {{"session_id", *id}, {"error", requeued.error()}, tag()});
    } else if (*requeued > 0) {
      telemetry::info(
          kTarget,
          fmt::format("[Pool] {} upload(s) falhado(s) reenfileirado(s) para retry automático "
                      "(max {} tentativas)",
                      *requeued, kSessionRequeueMaxRetries),
          {{"session_id", *id},
           {"requeued_count", *requeued},
           {"max_retries", kSessionRequeueMaxRetries},
           tag()});
    } else {
      telemetry::debug(kTarget, "[Pool] Nenhum upload falhado para reenfileirar",
                       {{"session_id", *id}, tag()});
    }
  }

  if (auto closed = sessions::close_session(pool, *id, now_text(), snapshots_); closed) {
    telemetry::debug(kTarget, "[Pool] Sessão de upload encerrada",
                     {{"session_id", *id}, {"snapshots_count", snapshots_.size()}, tag()});
  } else if (shared::is_transient_db_error(closed.error())) {
    telemetry::warn(kTarget, "[Pool] Falha transitória ao encerrar sessão",
                    {{"session_id", *id}, {"error", closed.error()}, tag()});
  } else {
    telemetry::error(kTarget, "[Pool] Erro ao encerrar sessão",
                     {{"session_id", *id}, {"error", closed.error()}, tag()});
  }
  snapshots_.clear();
  broadcast_session_id(std::nullopt);
  return requeue;
}

void PoolActor::broadcast_session_id(const std::optional<std::string>& id) {
  for (const auto& [worker_id, sender] : senders_) {
    (void)worker_id;
    sender->send(SessionChanged{.session_id = id, .pool = id ? session_pool_ : nullptr});
  }
}

void PoolActor::close_orphan_sessions() {
  if (auto closed = sessions::close_orphan_sessions(now_text()); !closed) {
    telemetry::info(
        kTarget,
        fmt::format("⚠️ [PoolActor] - erro ao encerrar sessões órfãs: {}", closed.error()));
  }
}

std::string PoolActor::now_text() const {
  return settings_.now_text ? settings_.now_text() : shared::now_db();
}

}  // namespace tovrel::actors::upload
