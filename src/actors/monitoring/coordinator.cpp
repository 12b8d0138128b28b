/*
 * Starts the monitoring of a target by driving two actors through sync, watch and scan, one after
 * the other. start_monitoring issues a ticket, claims the target in InProgressTargets and calls
 * run_phases, which sends each request with a one-shot reply and waits for the answer up to a
 * limit. After each wait it asks whether a later start has replaced this run, and before moving on
 * whether the target was stopped; both end the run quietly with success. The states_ map, guarded
 * by states_mutex_, keeps the phase and results of each target, and progress events tell the
 * interface where the start stands.
 */
#include "actors/monitoring/coordinator.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "actors/monitoring/stop_generation.hpp"
#include "actors/monitoring/sync_errors.hpp"
#include "runtime/oneshot.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring {

namespace {

constexpr std::string_view kTarget = "app::actors::monitoring::coordinator";
constexpr std::string_view kSlowPhase = "[Coordinator] Fase demorou mais de 1s";

using Fields = std::vector<telemetry::Field>;

// The fields every line of a run carries.
struct RunContext {
  // Both strings are borrowed, so a RunContext must not outlive the arguments of run_phases.
  const std::string& target_id;
  const std::string& root_path;
  bool recursive;

  // Builds one log line: the common fields first, then the extra ones, and the result last. extra
  // is taken by value and emptied into the output, so a caller that passes a named list keeps its
  // own copy.
  Fields fields(std::string_view phase, std::uint64_t duration_ms, std::string_view result,
                Fields extra = {}) const {
    Fields out{{"target_id", target_id},
               {"folder_path", root_path},
               {"recursive", recursive},
               {"phase", phase},
               {"duration_ms", duration_ms}};
    for (auto& f : extra) out.push_back(std::move(f));
    out.emplace_back("result", result);
    return out;
  }
};

// Takes the target out of the in-progress set however the run ends, unless a later start has
// taken the mark over.
class InProgressMark {
 public:
  // The ticket is held by reference and read again in the destructor, so it must be declared
  // before the mark. Copying is deleted because a copy would release the target when it went out
  // of scope, while the run was still going.
  InProgressMark(InProgressTargets& set, std::string target_id, const WorkTicket& ticket)
      : set_(set), target_id_(std::move(target_id)), ticket_(ticket) {}
  ~InProgressMark() { set_.release(target_id_, ticket_); }
  InProgressMark(const InProgressMark&) = delete;
  InProgressMark& operator=(const InProgressMark&) = delete;

 private:
  InProgressTargets& set_;
  std::string target_id_;
  const WorkTicket& ticket_;
};

// Turns the ways a request can fail into one error text: no answer within the limit, a reply
// channel closed without an answer, or an answer with success false. The last uses the actor's own
// error and falls back to unknown_text when it gave none. A closed reply during sync reads
// "Channel fechado durante sync: channel closed". Result needs the members success and error.
template <class Result>
std::expected<Result, std::string> await_reply(runtime::OneShotReceiver<Result>& answer,
                                               std::chrono::milliseconds limit,
                                               std::string_view timeout_text,
                                               std::string_view closed_text,
                                               std::string_view unknown_text) {
  auto got = answer.recv_for(limit);
  if (!got) {
    if (got.error() == runtime::RecvError::Timeout) {
      return std::unexpected(std::string(timeout_text));
    }
    return std::unexpected(std::string(closed_text) + std::string(kChannelClosed));
  }
  if (!got->success) return std::unexpected(got->error.value_or(std::string(unknown_text)));
  return std::move(*got);
}

}  // namespace

// Claims the target in one step under the exclusive lock, so two starts cannot both win. If start
// A holds the target and start B arrives, B gets Held. If the target was stopped after A's ticket
// was issued, B gets TakenOver and the entry now carries B's ticket, although A may still be
// waiting for an actor.
InProgressTargets::Acquired InProgressTargets::try_acquire(const std::string& target_id,
                                                           const WorkTicket& ticket) {
  std::unique_lock lock(mutex_);
  auto [entry, inserted] = targets_.try_emplace(target_id, ticket.issued);
  if (inserted) return Acquired::Fresh;
  // The mark keeps only the issued value, so a ticket is rebuilt from it for the question. The
  // call runs with mutex_ held, so it must not come back into this set.
  if (!stop_generations().stopped(target_id, WorkTicket{.issued = entry->second})) {
    return Acquired::Held;
  }
  // Overwriting the value is what cuts off the older run: its holds() turns false and its
  // release() no longer matches.
  entry->second = ticket.issued;
  return Acquired::TakenOver;
}

// False both when the target has no entry and when the entry belongs to another ticket. Either way
// the caller no longer owns the target.
bool InProgressTargets::holds(const std::string& target_id, const WorkTicket& ticket) const {
  std::shared_lock lock(mutex_);
  const auto found = targets_.find(target_id);
  return found != targets_.end() && found->second == ticket.issued;
}

void InProgressTargets::release(const std::string& target_id, const WorkTicket& ticket) {
  std::unique_lock lock(mutex_);
  // The ticket is compared as well as the name. When A ends after B has taken over, A's mark finds
  // B's value here and leaves it, so B stays protected against duplicate starts.
  if (auto found = targets_.find(target_id);
      found != targets_.end() && found->second == ticket.issued) {
    targets_.erase(found);
  }
}

MonitoringCoordinator::MonitoringCoordinator(std::shared_ptr<platform::AppHandle> app,
                                             Sender<SyncMessage> sync,
                                             Sender<DiscoveryMessage> discovery,
                                             CoordinatorSettings settings)
    : sync_(std::move(sync)),
      discovery_(std::move(discovery)),
      app_(std::move(app)),
      settings_(std::move(settings)) {
  // An empty clock is replaced once here, so now() can call it without a test.
  if (!settings_.clock) settings_.clock = runtime::steady_now;
}

std::chrono::steady_clock::time_point MonitoringCoordinator::now() const {
  return settings_.clock();
}

std::expected<void, std::string> MonitoringCoordinator::start_monitoring(
    const std::string& target_id, const std::string& target_type, const std::string& root_path,
    bool recursive, bool verify_in_server) {
  telemetry::info(kTarget, "[Coordinator] Iniciando monitoramento com fases sequenciais",
                  {{"target_id", target_id}, {"folder_path", root_path}, {"recursive", recursive}});
  // The ticket is issued before the mark is taken: a stop from here on makes both stale.
  const WorkTicket ticket = stop_generations().issue();
  const auto acquired = in_progress_.try_acquire(target_id, ticket);
  // A duplicate start returns success and changes nothing: it leaves the record in states_ alone
  // and creates no mark that could release the running start's claim.
  if (acquired == InProgressTargets::Acquired::Held) {
    telemetry::info(kTarget,
                    "[Coordinator] Sync/scan já em andamento pra esse target, ignorando retry "
                    "duplicado",
                    {{"target_id", target_id},
                     {"folder_path", root_path},
                     {"recursive", recursive},
                     {"result", "duplicate_in_progress"}});
    return {};
  }
  if (acquired == InProgressTargets::Acquired::TakenOver) {
    telemetry::info(kTarget,
                    "[Coordinator] Início anterior foi parado; este início assume o target",
                    {{"target_id", target_id},
                     {"folder_path", root_path},
                     {"recursive", recursive},
                     {"result", "stale_in_progress_taken_over"}});
  }
  // Lives until run_phases has returned, on every path. The superseded test inside relies on this
  // entry: were it released earlier, holds() would be false and the run would take itself for a
  // replaced one.
  InProgressMark mark(in_progress_, target_id, ticket);
  return run_phases(target_id, target_type, root_path, recursive, verify_in_server, ticket);
}

std::expected<void, std::string> MonitoringCoordinator::run_phases(
    const std::string& target_id, const std::string& target_type, const std::string& root_path,
    bool recursive, bool verify_in_server, const WorkTicket& ticket) {
  const RunContext run{target_id, root_path, recursive};
  const auto run_started = now();
  // A stop of the target from here on ends the run before its next phase.
  const auto stopped_before = [&](std::string_view phase) {
    if (!stop_generations().stopped(target_id, ticket)) return false;
    telemetry::log(telemetry::Level::Info, kTarget,
                   "[Coordinator] Monitoramento parado durante o início",
                   run.fields(phase, runtime::whole_ms(now() - run_started), "stopped"));
    return true;
  };
  // A later start took the target over while this stopped run waited for an actor: whatever the
  // answer, the target is that run's now (its record, its watcher, its progress events).
  const auto superseded = [&](std::string_view phase) {
    if (in_progress_.holds(target_id, ticket)) return false;
    telemetry::log(telemetry::Level::Info, kTarget,
                   "[Coordinator] Início parado substituído por um novo início",
                   run.fields(phase, runtime::whole_ms(now() - run_started), "superseded"));
    return true;
  };
  {
    // The braces end the lock before the long waits and before update_phase, which locks the same
    // mutex and would otherwise block on it for good. The assignment replaces the whole record, so
    // results of an earlier start do not carry over.
    std::unique_lock lock(states_mutex_);
    states_[target_id] = TargetMonitoringState{.target_id = target_id,
                                               .target_type = target_type,
                                               .root_path = root_path,
                                               .recursive = recursive};
  }
  const auto slow = [&](std::uint64_t duration_ms) {
    return duration_ms > static_cast<std::uint64_t>(settings_.slow_phase.count());
  };
  // Logs a finished phase and adds a warning when it was slow. The comparison is strict: with a
  // limit of 1000 ms, a phase of 1000 ms gives one line and one of 1001 ms gives two. extra is
  // copied into the first call, so it is still complete for the second.
  const auto log_done = [&](std::string_view message, std::string_view phase,
                            std::uint64_t duration_ms, Fields extra) {
    telemetry::log(telemetry::Level::Info, kTarget, message,
                   run.fields(phase, duration_ms, "success", extra));
    if (slow(duration_ms)) {
      telemetry::log(telemetry::Level::Warn, kTarget, kSlowPhase,
                     run.fields(phase, duration_ms, "slow_phase", extra));
    }
  };
  // Logs the failure and returns it ready to be handed on, so each failing phase is one return
  // statement.
  const auto fail = [&](std::string_view phase, std::uint64_t duration_ms,
                        const std::string& error) {
    telemetry::log(
        telemetry::Level::Error, kTarget, "[Coordinator] Fase falhou",
        run.fields(phase, duration_ms, "error", {telemetry::error_field("error", error)}));
    return std::unexpected(error);
  };
  // A run that fails once the discovery actor knows the root must not leave the target counted
  // as active: the actor forgets it (queued behind a scan still running).
  const auto forget_root = [&] {
    (void)send_message<DiscoveryMessage>(discovery_, StopWatching{.target_id = target_id});
  };

  // Needs the record stored above, since update_phase does nothing for a target it cannot find.
  update_phase(target_id, MonitoringPhase::Syncing);
  emit_monitoring_progress(app_, target_id, "syncing", "Sincronizando dados da API...");
  auto phase_started = now();
  auto synced = execute_sync(target_id, target_type, verify_in_server);
  auto duration_ms = runtime::whole_ms(now() - phase_started);
  // Asked before the answer is looked at, so a late error or timeout of a replaced run is neither
  // logged as a failure nor returned.
  if (superseded("sync")) return {};
  if (!synced) {
    // The photographer stopped it: nothing to report. A stop by the target cleanup is this
    // failure's own: the start answers it, so nothing writes the target back to active.
    if (!runs_target_cleanup(synced.error()) && stopped_before("scan")) return {};
    // Here forget_root is not needed: this run has not yet told the discovery actor about the
    // folder.
    return fail("sync", duration_ms, synced.error());
  }
  log_done("[Coordinator] Fase concluída", "sync", duration_ms,
           {{"folders", synced->folders_synced}, {"midias", synced->midias_synced}});
  telemetry::info(kTarget, "[Coordinator] Sync concluído",
                  {{"target_id", target_id},
                   {"folders", synced->folders_synced},
                   {"midias", synced->midias_synced}});
  {
    std::unique_lock lock(states_mutex_);
    // The lock was given up during the sync, so the record is looked up again, and the result is
    // dropped if there is none.
    if (auto found = states_.find(target_id); found != states_.end()) {
      found->second.sync_result = *synced;
    }
  }

  if (stopped_before("scan")) return {};
  update_phase(target_id, MonitoringPhase::Scanning);
  emit_monitoring_progress(app_, target_id, "scanning", "Escaneando arquivos locais...");
  // The watch comes first: what lands while the scan lists the folder is kept by it and handled
  // once the scan ends.
  phase_started = now();
  auto watching = execute_watch(target_id, root_path, recursive, ticket);
  if (superseded("start_watcher")) return {};
  if (!watching) {
    // Also right after a timeout, when StartWatching may still be waiting in the discovery
    // channel: StopWatching is queued behind it and undoes it. If the channel is closed, this send
    // fails too and its result is ignored.
    forget_root();
    return fail("start_watcher", runtime::whole_ms(now() - phase_started), watching.error());
  }
  // Kept until the end, because the watcher phase is reported as done only after the scan. The
  // clock is then restarted: a watch of 300 ms followed by a scan of 2000 ms is logged as 300 and
  // 2000, not 300 and 2300.
  const auto watch_ms = runtime::whole_ms(now() - phase_started);
  if (stopped_before("scan")) return {};
  phase_started = now();
  auto scanned = execute_scan(target_id, root_path, recursive, ticket);
  duration_ms = runtime::whole_ms(now() - phase_started);
  // Forgetting the root now would end the later run's watch.
  if (superseded("scan")) return {};
  if (!scanned) {
    forget_root();
    return fail("scan", duration_ms, scanned.error());
  }
  // Refers into scanned, which lives to the end of the function, so the slow directories can be
  // walked without a copy.
  const ScanResult& scan = *scanned;
  log_done("[Coordinator] Fase concluída", "scan", duration_ms,
           {{"scan_duration_ms", scan.duration_ms},
            {"files_found", scan.files_found},
            {"files_sent_to_checksum", scan.files_sent_to_checksum},
            {"files_skipped", scan.files_skipped},
            {"folders_found", scan.folders_found},
            {"folders_cached", scan.folders_cached},
            {"process_file_duration_ms", scan.process_file_duration_ms},
            {"folder_cache_duration_ms", scan.folder_cache_duration_ms},
            {"slow_files_gt_10ms", scan.slow_files_gt_10ms},
            {"slow_files_gt_50ms", scan.slow_files_gt_50ms},
            {"slow_files_gt_100ms", scan.slow_files_gt_100ms},
            {"slow_directories", scan.slow_directories.size()}});
  for (const auto& directory : scan.slow_directories) {
    telemetry::warn(kTarget, "[Coordinator] Diretório lento no scan inicial",
                    {{"target_id", target_id},
                     {"directory_path", directory.path},
                     {"duration_ms", directory.duration_ms},
                     {"files_found", directory.files_found},
                     {"folders_found", directory.folders_found},
                     {"phase", "scan"},
                     {"result", "slow_directory"}});
  }
  telemetry::info(kTarget, "[Coordinator] Scan concluído",
                  {{"target_id", target_id},
                   {"files_found", scan.files_found},
                   {"files_sent", scan.files_sent_to_checksum},
                   {"files_skipped", scan.files_skipped}});
  {
    std::unique_lock lock(states_mutex_);
    if (auto found = states_.find(target_id); found != states_.end()) {
      found->second.scan_result = scan;
    }
  }

  // The last test for a stop. Past it the target is put in the Watching phase and "complete" is
  // sent, so a stop noticed here keeps a stopped target from being announced as active.
  if (stopped_before("start_watcher")) return {};
  update_phase(target_id, MonitoringPhase::Watching);
  emit_monitoring_progress(app_, target_id, "watching", "Monitorando alterações...");
  log_done("[Coordinator] Watcher iniciado - monitoramento ativo", "start_watcher", watch_ms, {});
  // The total passes through the same slow test as a single phase. With a limit of 1000 ms, a
  // sync, a watch and a scan of 600 ms each raise no warning of their own, but the total of at
  // least 1800 ms does.
  log_done("[Coordinator] Monitoramento inicializado", "monitoring_startup_total",
           runtime::whole_ms(now() - run_started), {});
  emit_monitoring_progress(app_, target_id, "complete", "Monitoramento ativo");
  return {};
}

// Takes states_mutex_ itself, so callers must not hold it. The old phase is read for the log
// before it is overwritten, under the same lock, so the logged transition is the one that took
// place.
void MonitoringCoordinator::update_phase(const std::string& target_id, MonitoringPhase phase) {
  std::unique_lock lock(states_mutex_);
  auto found = states_.find(target_id);
  if (found == states_.end()) return;
  telemetry::debug(kTarget, "[Coordinator] Transição de fase",
                   {{"target_id", target_id},
                    {"old_phase", phase_word(found->second.phase)},
                    {"new_phase", phase_word(phase)}});
  found->second.phase = phase;
}

// Creates a one-shot pair, moves the reply end into the message and waits on the other end. A
// failed send returns at once with the text from send_message, without waiting. A timeout ends
// only the wait; no cancel is sent to the sync actor.
std::expected<SyncResult, std::string> MonitoringCoordinator::execute_sync(
    const std::string& target_id, const std::string& target_type, bool verify_in_server) {
  auto [reply, answer] = runtime::oneshot<SyncResult>();
  if (auto sent = send_message<SyncMessage>(sync_, StartSync{.target_id = target_id,
                                                             .target_type = target_type,
                                                             .reply = std::move(reply),
                                                             .verify_in_server = verify_in_server});
      !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply(answer, settings_.sync_timeout, "Timeout aguardando sync (180s)",
                     "Channel fechado durante sync: ", "Erro desconhecido no sync");
}

// Works like execute_sync but over the discovery channel, and passes the ticket along.
// hold_for_scan asks for changes to be kept until the scan is over, so a successful call has to be
// followed by execute_scan or by forget_root.
std::expected<WatchStarted, std::string> MonitoringCoordinator::execute_watch(
    const std::string& target_id, const std::string& root_path, bool recursive,
    const WorkTicket& ticket) {
  auto [reply, answer] = runtime::oneshot<WatchStarted>();
  if (auto sent =
          send_message<DiscoveryMessage>(discovery_, StartWatching{.target_id = target_id,
                                                                   .root_path = root_path,
                                                                   .recursive = recursive,
                                                                   .ticket = ticket,
                                                                   .reply = std::move(reply),
                                                                   .hold_for_scan = true});
      !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply(
      answer, settings_.watch_timeout, "Timeout aguardando watcher (5 min)",
      "Channel fechado durante watching: ", "Erro ao iniciar watching: erro desconhecido");
}

// Uses the same channel as execute_watch and is called only after that one has succeeded. It
// carries the same ticket, so both requests belong to one start of the target.
std::expected<ScanResult, std::string> MonitoringCoordinator::execute_scan(
    const std::string& target_id, const std::string& root_path, bool recursive,
    const WorkTicket& ticket) {
  auto [reply, answer] = runtime::oneshot<ScanResult>();
  if (auto sent = send_message<DiscoveryMessage>(discovery_, StartScan{.target_id = target_id,
                                                                       .root_path = root_path,
                                                                       .reply = std::move(reply),
                                                                       .recursive = recursive,
                                                                       .ticket = ticket});
      !sent) {
    return std::unexpected(sent.error());
  }
  return await_reply(answer, settings_.scan_timeout, "Timeout aguardando scan (5 min)",
                     "Channel fechado durante scan: ", "Erro desconhecido no scan");
}

}  // namespace tovrel::actors::monitoring
