/*
 * Drives one upload worker on a detached thread: it waits for Start, then on each pass drains its
 * channel, checks the pause switch and the scan counter, asks the queue for a row and runs it. One
 * channel carries commands, session changes and the queue's Wake, so the waits after Start hand
 * what they do not consume themselves to apply_control. That method only records a Stop in
 * stop_taken_; the loop acts on it at the top of a pass, after any claimed job has run. Failures
 * come back from process_upload as text, and after_failure picks the follow-up from that text.
 */
#include "actors/upload/worker_actor.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "actors/monitoring/scan_gate.hpp"
#include "actors/registry_access.hpp"
#include "actors/upload/worker_detail.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "modules/auth/token.hpp"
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

constexpr std::string_view kTarget = detail::kWorkerLogTarget;

using shared::contains;

// The default transfer waits between its own attempts with the worker's sleep.
WorkerDeps with_defaults(WorkerDeps deps, const runtime::SleepFn& sleep) {
  // Each closure copies the sleep function or the file system pointer it needs, because it
  // outlives both this call and the local `deps`.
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

// `settings.sleep` is read for deps_ before settings_ takes `settings` by move. Members initialise
// in declaration order, so deps_ must stay declared ahead of settings_ or the default transfer
// would get a moved-from function.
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
  // Both switches are kept as pointers and loaded on each pass, so the atomics behind them must
  // outlive the worker.
  if (!settings_.paused) settings_.paused = &modules::tray::UPLOADS_PAUSED;
  if (!settings_.initial_scans) settings_.initial_scans = &monitoring::ACTIVE_INITIAL_SCANS;
}

// A session change that arrives before Start is kept for the first job. A Stop or a closed channel
// gives false, and run returns without having asked for a row.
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
                     {{"worker_id", worker_id_}, detail::worker_tag()});
    return false;
  }
  return false;
}

bool WorkerActor::take_control_messages() {
  take_session_changes();
  // Tests the kept flag, not just the messages drained now: the Stop may have been read earlier,
  // by await_session or one of the waits.
  if (stop_taken_) {
    telemetry::debug(kTarget, "[Worker] Parando processamento",
                     {{"worker_id", worker_id_}, detail::worker_tag()});
    return false;
  }
  return true;
}

// A Wake found outside the wait for it needs nothing: the next pass asks the queue anyway.
void WorkerActor::apply_control(WorkerMessage message) {
  // A repeated Start matches neither branch and is dropped.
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
  // Id and pool must both match: after a user switch, the id of the other database does not count
  // as known for this job.
  const auto known = [&] { return session_id_.has_value() && session_pool_ == job.pool; };
  if (known() || job.pool == nullptr || !deps_.request_session) return;
  // A job of a database no longer open is abandoned at once; no session will come for it.
  if (auto current = database::get_pool(); !current || *current != job.pool) return;
  // Asked once per job; the answer comes through this worker's own channel, so the loop below has
  // to read it.
  if (!deps_.request_session()) return;
  // A fixed deadline, so unrelated messages such as a Wake use up the wait and do not restart it.
  const auto deadline = std::chrono::steady_clock::now() + settings_.session_wait;
  while (!stop_taken_ && !known()) {
    // Rounded up so that a remainder under a millisecond still waits: 0.4 ms left becomes 1 ms,
    // while 0.4 ms past the deadline becomes 0 and ends the loop.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto message = receiver_->recv_for(left);
    if (!message) break;
    apply_control(std::move(*message));
  }
  if (!known()) {
    telemetry::debug(
        kTarget, "[Worker] Sessão de upload não chegou a tempo, seguindo sem ela",
        {{"worker_id", worker_id_}, {"upload_id", job.upload.id}, detail::worker_tag()});
  }
}

void WorkerActor::run() {
  if (!wait_for_start()) return;
  for (;;) {
    if (!take_control_messages()) return;
    // The pause and scan gates come before the request, so no row is claimed only to sit idle
    // behind them. Each `continue` leads back through the control messages.
    if (settings_.paused->load()) {
      wait_while_paused();
      continue;
    }
    if (settings_.initial_scans->load() > 0) {
      // Unlike the pause wait, this sleep does not listen to the channel: a Stop sent now is seen
      // when idle_sleep ends, 800 ms at most by default.
      settings_.sleep(settings_.idle_sleep);
      continue;
    }
    auto answer = request_next_upload();
    if (!answer.row) {
      // The wait for a word has no time limit, so it needs the queue's promise; without one the
      // worker polls at the idle pace.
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

// Sends the queue a one-time reply end together with the worker's own channel for a later Wake,
// then blocks until the reply. Control messages stay unread meanwhile. A failed send and a reply
// end dropped unanswered both give an empty answer, which run treats as no row.
NextAnswer WorkerActor::request_next_upload() {
  auto [reply, answer] = runtime::oneshot<NextAnswer>();
  if (auto sent = send_message<QueueMessage>(
          queue_sender_,
          NextUpload{.worker_id = worker_id_, .reply = std::move(reply), .wake = receiver_});
      !sent) {
    telemetry::error(
        kTarget, fmt::format("[Worker] Erro ao enviar mensagem para QueueActor: {}", sent.error()),
        {{"worker_id", worker_id_}, {"error", sent.error()}, detail::worker_tag()});
    return {};
  }
  auto got = answer.recv();
  if (!got) return {};
  return std::move(*got);
}

void WorkerActor::wait_for_queue_word() {
  while (!stop_taken_) {
    // Blocks without a time limit. A pause switched on meanwhile is not noticed here but on the
    // next pass, before the queue is asked again.
    auto message = receiver_->recv();
    if (!message) {
      // A closed channel brings no word: back to passes at the idle pace.
      settings_.sleep(settings_.idle_sleep);
      return;
    }
    // The Wake carries no row; returning is enough to make run ask again.
    if (std::holds_alternative<Wake>(*message)) return;
    apply_control(std::move(*message));
  }
}

void WorkerActor::wait_while_paused() {
  // Raised before the switch is read again: a resume after that read finds the flag and wakes us.
  paused_wait_->store(true);
  // A resume that came before the flag was up is caught by this read. With the two steps swapped,
  // it could fall between them, send no Wake and leave the worker waiting out the idle time.
  if (settings_.paused->load()) {
    if (auto message = receiver_->recv_for(settings_.idle_sleep)) {
      apply_control(std::move(*message));
    } else if (receiver_->closed()) {
      // On a closed channel recv_for has nothing to wait for; this sleep keeps run from spinning
      // while the pause lasts.
      settings_.sleep(settings_.idle_sleep);
    }
  }
  paused_wait_->store(false);
}

void WorkerActor::after_failure(const ClaimedUpload& job, const std::string& error) {
  const PendingUpload& upload = job.upload;
  // Independent of the branches below: a full disk raises its alert and the failure still gets its
  // cleanup or notification.
  if (shared::is_disk_full_db_error(error)) modules::system::raise_if_disk_full(error);
  telemetry::debug(kTarget, "[Worker] Erro ao processar upload (já logado por process_upload)",
                   {{"worker_id", worker_id_},
                    {"upload_id", upload.id},
                    {"error", error},
                    detail::worker_tag()});
  // A missing target is handled once through the cleanup, in place of the per-file error
  // notification. Without a stored name the label falls back to the id, as in "Álbum/Evento ID
  // 42".
  if (contains(error, detail::kTargetNotFound)) {
    auto name = detail::stored_target_name(job.pool, upload.target_id);
    deps_.handle_target_not_found(
        upload.target_id, name ? *name : fmt::format("Álbum/Evento ID {}", upload.target_id));
    return;
  }
  deps_.notify_error(upload.file_path, upload.file_name, detail::size_of(upload), upload.target_id,
                     error);
}

std::string worker_thread_name(std::size_t worker_id) {
  // The prefix takes 11 characters, which leaves four digits within the kernel's 15.
  return fmt::format("upload-wkr-{}", worker_id);
}

namespace {
// Nice levels below the writer and the shell: with many workers runnable, the database's writer
// (whose gate every worker waits for) and the window's commands still find a core at once.
constexpr int kWorkerWeightSteps = 5;

// Acts on the calling thread, so it has to run inside the worker's own. Failure is not fatal, and
// the static flag is shared by all workers: the first exchange returns false and logs, later ones
// return true and stay quiet.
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
  // Nothing joins this thread, so the closure's shared pointers keep the actor and the flag alive.
  // The stop token is ignored; stopping goes through the channel.
  runtime::start_thread(worker_thread_name(worker_id), [actor, finished](std::stop_token) {
    // The destructor raises the flag on whichever path run returns. It fires before the closure
    // releases its captures, so finished() can be true a moment before the actor is gone.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(true); }
    } done{*finished};
    lower_worker_weight();
    actor->run();
  }).detach();
  // The handle shares the two flags but not the actor, so they can still be read after the worker
  // has ended.
  return WorkerHandle(worker_id, std::move(control), std::move(finished),
                      actor->paused_wait_flag());
}

}  // namespace tovrel::actors::upload
