/*
 * Turns messages, taken one at a time from a channel, into directory scans, watcher starts and
 * stops, and replies. The walking and watching are done by functions in services_, which receive
 * the actor itself, so a handler records the target's root and ticket before calling them. Roots,
 * tickets, watchers and holds sit in parallel maps keyed by target id, and a stop or a lost watch
 * erases the target from all four. Work whose ticket is stale by the stop generations is dropped
 * before its scan or watcher starts. When the watch comes first, StartWatching can install a hold
 * that keeps events until StartScan ends and releases it.
 */
#include "actors/monitoring/discovery/actor.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "actors/monitoring/scan_gate.hpp"
#include "actors/monitoring/stop_generation.hpp"
#include "database/connection.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "runtime/clock.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {

namespace {

constexpr std::string_view kTarget = "monitoring.discovery";
// The events logged without the discovery target.
constexpr std::string_view kModuleTarget = "app::actors::monitoring::discovery";

// Errors arrive here as plain text, so the kind is told by a case-sensitive substring: "open /a:
// No such file or directory" matches, "no such file" does not. A reworded message upstream would
// silently stop the path-not-found handling.
bool is_missing_path_error(const std::string& error) {
  return error.find("Path não existe") != std::string::npos ||
         error.find("No such file") != std::string::npos;
}

// Takes the stats by value so that the list of slow directories can be moved out instead of
// copied. The result is marked successful for a scan that was stopped midway too, because a stop
// is not an error to the requester.
ScanResult result_from(const std::string& target_id, ScanStats stats) {
  return ScanResult{
      .target_id = target_id,
      .success = true,
      .error = std::nullopt,
      .duration_ms = stats.duration_ms,
      .files_found = stats.files_found,
      .files_sent_to_checksum = stats.files_sent_to_checksum,
      .files_skipped = stats.files_skipped(),
      .folders_found = stats.folders_found,
      .folders_cached = stats.folders_cached,
      .process_file_duration_ms = stats.process_file_duration_ms,
      .folder_cache_duration_ms = stats.folder_cache_duration_ms,
      .slow_files_gt_10ms = stats.slow_files_gt_10ms,
      .slow_files_gt_50ms = stats.slow_files_gt_50ms,
      .slow_files_gt_100ms = stats.slow_files_gt_100ms,
      .slow_directories = std::move(stats.slow_directories),
  };
}

// Removes the key when the scan under it ends, however it ends.
class KeyHold {
 public:
  // Does not insert the key: the caller must have inserted it successfully first, or the
  // destructor would free a key that belongs to another scan. The set is held by reference and
  // must outlive this object.
  KeyHold(KeySet& keys, std::string key) : keys_(keys), key_(std::move(key)) {}
  ~KeyHold() { keys_.erase(key_); }
  // A copy would erase the key at its own end, while the scan under the original may still be
  // running.
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

 private:
  KeySet& keys_;
  std::string key_;
};

}  // namespace

DiscoveryActor::DiscoveryActor(std::shared_ptr<platform::AppHandle> app,
                               Sender<DiscoveryMessage> channel, Sender<ChecksumMessage> checksum,
                               Sender<DiscoveryMessage> self, DiscoveryServices services)
    : app_(std::move(app)),
      channel_(std::move(channel)),
      checksum_(std::move(checksum)),
      self_(std::move(self)),
      services_(std::move(services)) {
  // A caller may leave these two services empty and get the database's own functions. drop_waits,
  // handle_root_lost and await_ready are instead tested where they are used, while scan,
  // start_watching and handle_path_not_found are called untested and so must be supplied.
  if (!services_.wait_for_database) {
    services_.wait_for_database = [] { database::wait_for_database_initialized(); };
  }
  if (!services_.give_memory_back)
    services_.give_memory_back = [] { database::give_memory_back(); };
}

void DiscoveryActor::run() {
  telemetry::debug(kTarget, "[Discovery] Aguardando banco de dados ser inicializado...");
  // Blocks before the first receive, so messages sent meanwhile stay in the channel and no handler
  // runs ahead of the database.
  services_.wait_for_database();
  while (auto message = channel_->recv()) {
    // A fault in one handler must not end the actor; guards inside undo its state.
    try {
      // The message is moved in and lives until its handler returns, which is why handlers can use
      // references into the request throughout.
      handle(std::move(*message));
    } catch (const std::exception& e) {
      telemetry::error(kTarget, "[Discovery] Falha inesperada ao tratar mensagem",
                       {telemetry::error_field("error", e.what())});
    } catch (...) {
      telemetry::error(kTarget, "[Discovery] Falha inesperada ao tratar mensagem",
                       {telemetry::error_field("error", "unknown")});
    }
  }
  channel_->close();
}

void DiscoveryActor::handle(DiscoveryMessage message) {
  // Visits the message as an lvalue, so overload resolution picks the on() whose parameter matches
  // the held type. A new message type without an on() of its own fails to compile here.
  std::visit([this](auto& request) { on(request); }, message);
}

std::expected<ScanStats, std::string> DiscoveryActor::discover_recursive(
    const std::string& target_id, const std::string& directory, const std::string& root,
    bool recursive) {
  return services_.scan(*this, target_id, directory, root, recursive);
}

bool DiscoveryActor::take_ticket(const std::string& target_id, const std::optional<WorkTicket>& own,
                                 const std::string& path) {
  // The ticket becomes current even when it turns out stale, so a caller must return on false
  // rather than go on to scan.
  current_ticket_ = ticket_for(target_id, own);
  if (!stop_generations().stale(target_id, current_ticket_)) return true;
  telemetry::debug(kTarget, "[Discovery] Diretório de um monitoramento parado ignorado",
                   {{"target_id", target_id}, {"path", path}});
  return false;
}

// Falls back to the directory itself when the target has no recorded root. With root "/a"
// recorded, path "/a/b" gives "/a"; with none it gives "/a/b". The reference points into the map
// or at the argument, so callers copy it before a scan.
const std::string& DiscoveryActor::root_for(const std::string& target_id,
                                            const std::string& path) const {
  auto found = monitored_roots_.find(target_id);
  return found != monitored_roots_.end() ? found->second : path;
}

void DiscoveryActor::on(StartScan& request) {
  auto& generations = stop_generations();
  // Unlike the directory scans, a start without its own ticket is issued a new one instead of
  // inheriting the target's stored ticket, since it begins a run of its own.
  const WorkTicket ticket = request.ticket ? *request.ticket : generations.issue();
  if (generations.stale(request.target_id, ticket)) {
    // Stopped (or signed out of its database) before the scan began: no root, no files.
    telemetry::info(kTarget, "[Discovery] StartScan de um início já parado; nada escaneado",
                    {{"target_id", request.target_id}, {"path", request.root_path}});
    // The requester is answered with success, as a stop is no failure, and the target's hold is
    // released here as well because no scan will follow to do it.
    ScanResult result;
    result.target_id = request.target_id;
    result.success = true;
    release_hold(request.target_id);
    if (request.reply) (void)request.reply->send(std::move(result));
    return;
  }
  // Recorded before the walk so that the scan can read them through the actor and later messages
  // without a ticket find this one. A failed scan does not remove them in this handler, whereas a
  // failed watch start does.
  monitored_roots_[request.target_id] = request.root_path;
  tickets_[request.target_id] = ticket;
  current_ticket_ = ticket;
  // The binding is made when the ticket carries a pool and lasts to the end of the handler, so it
  // covers the release of the hold after the scan as well as the scan itself.
  std::optional<database::PoolBinding> bound;
  if (ticket.pool) bound.emplace(ticket.pool);
  InitialScanGuard counted;
  // Used for the failure path, where there are no stats to take a duration from; a finished scan
  // reports its own.
  const auto started = std::chrono::steady_clock::now();
  auto scanned = discover_recursive(request.target_id, request.root_path, request.root_path,
                                    request.recursive);
  ScanResult result;
  if (scanned) {
    const ScanStats& s = *scanned;
    // Files whose writes met a busy or full disk wait to be offered again: not a plain success.
    const bool left = !s.stopped && s.files_left_to_retry > 0;
    // Built while the stats are still whole: s refers into scanned, whose contents are moved away
    // once the logging is done.
    std::vector<telemetry::Field> fields{{"target_id", request.target_id},
                                         {"path", request.root_path},
                                         {"recursive", request.recursive},
                                         {"duration_ms", s.duration_ms},
                                         {"files_found", s.files_found},
                                         {"files_sent_to_checksum", s.files_sent_to_checksum},
                                         {"files_skipped", s.files_skipped()},
                                         {"folders_found", s.folders_found},
                                         {"folders_cached", s.folders_cached},
                                         {"process_file_duration_ms", s.process_file_duration_ms},
                                         {"folder_cache_duration_ms", s.folder_cache_duration_ms},
                                         {"slow_files_gt_10ms", s.slow_files_gt_10ms},
                                         {"slow_files_gt_50ms", s.slow_files_gt_50ms},
                                         {"slow_files_gt_100ms", s.slow_files_gt_100ms},
                                         {"slow_directories", s.slow_directories.size()}};
    if (s.files_invalid_name > 0) fields.emplace_back("files_invalid_name", s.files_invalid_name);
    // A stop outranks leftovers. With 3 files left to retry, a scan that ran to its end logs a
    // warning, while one that was stopped logs at info level with the result "stopped".
    if (left) {
      fields.emplace_back("files_left_to_retry", s.files_left_to_retry);
      fields.emplace_back("result", "files_left_to_retry");
      telemetry::log(telemetry::Level::Warn, kTarget,
                     "[Discovery] StartScan concluído com arquivos não gravados (disco cheio ou "
                     "ocupado); serão oferecidos de novo",
                     std::move(fields));
    } else {
      fields.emplace_back("result", s.stopped ? "stopped" : "success");
      telemetry::log(telemetry::Level::Info, kTarget,
                     s.stopped ? "[Discovery] StartScan interrompido: monitoramento parado"
                               : "[Discovery] StartScan concluído",
                     std::move(fields));
    }
    // Must stay after the last use of s, because the move empties the slow directory list whose
    // size is logged above.
    result = result_from(request.target_id, std::move(*scanned));
  } else {
    const std::string& error = scanned.error();
    const auto duration_ms = runtime::whole_ms(std::chrono::steady_clock::now() - started);
    telemetry::error(kTarget, "[Discovery] StartScan falhou",
                     {{"target_id", request.target_id},
                      {"path", request.root_path},
                      {"recursive", request.recursive},
                      {"duration_ms", duration_ms},
                      telemetry::error_field("error", error),
                      {"result", "error"}});
    // Other failures are reported to the requester and the log alone; a root that is gone also
    // goes to the path-not-found service.
    if (is_missing_path_error(error)) {
      services_.handle_path_not_found(app_, request.target_id, request.root_path);
    }
    result.target_id = request.target_id;
    result.error = error;
    result.duration_ms = duration_ms;
  }
  // What the watch kept meanwhile is handled now, each path once; the intake skips a file the
  // scan took in by its row.
  release_hold(request.target_id);
  // A requester that gave up is not an error.
  if (request.reply) (void)request.reply->send(std::move(result));
  // The walk's and the intake's buffers and page caches go back now, not at the queue's drain.
  services_.give_memory_back();
}

void DiscoveryActor::on(StartWatching& request) {
  // A requester that gave up is not an error.
  const auto answer = [&](std::optional<std::string> error) {
    // Success is derived from the absence of an error, so an empty optional means the watch was
    // accepted or was no longer wanted.
    if (!request.reply) return;
    (void)request.reply->send(
        WatchStarted{.target_id = request.target_id, .success = !error, .error = std::move(error)});
  };
  // Here the target's stored ticket is an accepted fallback, so a watch request without its own
  // ticket joins the run that is already recorded.
  const WorkTicket ticket = ticket_for(request.target_id, request.ticket);
  if (stop_generations().stale(request.target_id, ticket)) {
    telemetry::info(kTarget,
                    "[Discovery] StartWatching de um início já parado; watcher não iniciado",
                    {{"target_id", request.target_id}, {"path", request.root_path}});
    // Answered as a success although no watcher exists: the start was overtaken by a stop, which
    // is not a fault to report.
    answer(std::nullopt);
    return;
  }
  // These are set before start_watching runs, because it receives the actor and finds the root,
  // ticket and hold there.
  monitored_roots_[request.target_id] = request.root_path;
  tickets_[request.target_id] = ticket;
  current_ticket_ = ticket;
  // A hold of an earlier watch of the target ends with that watch.
  if (request.hold_for_scan) {
    // A new hold replaces any earlier one and is in place before the watcher starts, so its first
    // events can already be kept. It stays until a StartScan of the target, a stop, a lost watch
    // or another start ends it.
    holds_[request.target_id] = std::make_shared<EventHold>();
  } else {
    holds_.erase(request.target_id);
  }
  auto started =
      services_.start_watching(*this, request.target_id, request.root_path, request.recursive);
  if (started) {
    answer(std::nullopt);
    return;
  }
  telemetry::error(kTarget,
                   "[Discovery] StartWatching falhou: target vai ficar sem eventos de filesystem",
                   {{"target_id", request.target_id},
                    {"path", request.root_path},
                    telemetry::error_field("error", started.error())});
  // Without a watcher the target is not active: a later start must run its phases again.
  monitored_roots_.erase(request.target_id);
  // Undoes what was recorded above the call. A ticket left behind would be picked up by ticket_for
  // for later messages of this target.
  tickets_.erase(request.target_id);
  holds_.erase(request.target_id);
  // The watch comes before the scan now: a root that vanished is found here first.
  if (is_missing_path_error(started.error()) ||
      started.error().find("No path was found") != std::string::npos) {
    // Called after the maps are cleaned, so the target already counts as unmonitored. The extra
    // "No path was found" text is checked for watcher errors and not for scan errors.
    services_.handle_path_not_found(app_, request.target_id, request.root_path);
  }
  answer(started.error());
}

// Does nothing when the target has no hold, so StartScan can call it on both its stale and its
// normal path.
void DiscoveryActor::release_hold(const std::string& target_id) {
  const auto found = holds_.find(target_id);
  if (found == holds_.end()) return;
  // Moved out and erased before release() runs, so event_hold() already returns null for the
  // target while the kept events are handed over. The local pointer keeps the hold alive through
  // the call.
  const auto hold = std::move(found->second);
  holds_.erase(found);
  hold->release();
}

void DiscoveryActor::on(StopWatching& request) {
  telemetry::info(kModuleTarget, "[Discovery] Parando monitoramento de " + request.target_id);
  forget(request.target_id);
}

void DiscoveryActor::on(StopAllWatching&) {
  // Logged before forget() clears the map, or the count would read zero.
  telemetry::info(kTarget, "[Discovery] Parando todos os monitoramentos",
                  {{"stopped", monitored_roots_.size()}});
  forget(std::nullopt);
}

// An empty optional means all targets. This drops the actor's own records; whether work in
// progress is stale is asked of stop_generations() instead. Erasing an unknown id is harmless, so
// stopping a target twice is fine.
void DiscoveryActor::forget(const std::optional<std::string>& target_id) {
  if (target_id) {
    watchers_.erase(*target_id);
    monitored_roots_.erase(*target_id);
    tickets_.erase(*target_id);
    holds_.erase(*target_id);
  } else {
    watchers_.clear();
    monitored_roots_.clear();
    tickets_.clear();
    holds_.clear();
  }
  // Their paths are free at once for a new start's scan.
  if (services_.drop_waits) services_.drop_waits(target_id);
}

// The order matters: a message's own ticket ties it to the run that sent it, even if the target
// has since been started again under a newer one.
WorkTicket DiscoveryActor::ticket_for(const std::string& target_id,
                                      const std::optional<WorkTicket>& own) const {
  if (own) return *own;
  if (const auto found = tickets_.find(target_id); found != tickets_.end()) return found->second;
  return stop_generations().issue();
}

void DiscoveryActor::on(GetActiveMonitors& request) {
  if (request.reply) (void)request.reply->send(monitored_roots_);
}

void DiscoveryActor::on(ProcessDirectory& request) {
  // For target "t1" and path "/a/b" the key is "t1:/a/b", so the same folder under two targets
  // does not collide.
  std::string key = request.target_id + ":" + request.path;
  // A duplicate returns before a KeyHold exists, which leaves the key with the scan that inserted
  // it.
  if (!processing_keys_->insert(key)) {
    telemetry::debug(kModuleTarget, "Diretório já em processamento: " + request.path);
    return;
  }
  std::expected<ScanStats, std::string> scanned;
  {
    // Declared first in the block so that it is destroyed last: the pool binding goes before the
    // key is freed. The early return for a stale ticket frees the key too.
    KeyHold hold(*processing_keys_, std::move(key));
    if (!take_ticket(request.target_id, request.ticket, request.path)) return;
    std::optional<database::PoolBinding> bound;
    if (current_ticket_.pool) bound.emplace(current_ticket_.pool);
    // A copy, since root_for may return a reference into monitored_roots_, which the scan can
    // reach through the actor.
    const std::string root = root_for(request.target_id, request.path);
    scanned = discover_recursive(request.target_id, request.path, root, true);
  }
  if (scanned) {
    telemetry::debug(kTarget, "[Discovery] Diretório processado",
                     {{"target_id", request.target_id},
                      {"path", request.path},
                      {"files_found", scanned->files_found},
                      {"files_sent_to_checksum", scanned->files_sent_to_checksum},
                      {"files_skipped", scanned->files_skipped()},
                      {"folders_found", scanned->folders_found},
                      {"folders_cached", scanned->folders_cached},
                      {"duration_ms", scanned->duration_ms}});
  } else if (shared::is_warning_error(scanned.error())) {
    // Errors that is_warning_error recognises, such as a removed folder or denied permission, are
    // logged a level lower than other failures. Neither case is reported to a requester.
    telemetry::warn(kModuleTarget, "Diretório indisponível ao processar " + request.path +
                                       " (permissão/sandbox/removido): " + scanned.error());
  } else {
    telemetry::error(kModuleTarget,
                     "Erro processar diretório " + request.path + ": " + scanned.error());
  }
}

void DiscoveryActor::on(WatchLost& request) {
  const auto found = watchers_.find(request.target_id);
  // Two handles are the same watcher when neither is ordered before the other by ownership. If the
  // target was restarted with watcher B, a late message about watcher A compares unequal and must
  // not tear B down.
  const bool same = found != watchers_.end() && !found->second.owner_before(request.watcher) &&
                    !request.watcher.owner_before(found->second);
  if (!same) return;  // stopped or started again since
  // The queued rows stay: the files may come back with the volume, and a new start runs again.
  std::optional<WorkTicket> ticket;
  // Copied before tickets_ is erased, because its pool is still needed to bind the database for
  // handle_root_lost at the end.
  if (const auto own = tickets_.find(request.target_id); own != tickets_.end())
    ticket = own->second;
  watchers_.erase(found);
  monitored_roots_.erase(request.target_id);
  tickets_.erase(request.target_id);
  holds_.erase(request.target_id);
  telemetry::warn(kTarget,
                  "[Discovery] Pasta monitorada removida, movida ou desmontada; monitoramento "
                  "parado",
                  {{"target_id", request.target_id}, {"path", request.path}});
  // Paused with the reason, the user told; the folder's return is looked for elsewhere.
  if (services_.handle_root_lost) {
    // Binds the pool of the lost watch's run, so the service works on the database that run
    // belonged to.
    std::optional<database::PoolBinding> bound;
    if (ticket && ticket->pool) bound.emplace(ticket->pool);
    services_.handle_root_lost(app_, request.target_id, request.path);
  }
}

void DiscoveryActor::on(AwaitFileReady& request) {
  const auto root = monitored_roots_.find(request.target_id);
  // The end check must come first, as the next condition dereferences the iterator. A file of an
  // unmonitored target, or one outside its root, is dropped without a log line.
  if (root == monitored_roots_.end() || !modules::monitor::lies_under(request.path, root->second) ||
      !services_.await_ready) {
    return;
  }
  telemetry::debug(kTarget, "[Discovery] Arquivo alterado durante o envio; aguardando ficar pronto",
                   {{"target_id", request.target_id}, {"file", request.path}});
  // The request brings no ticket, so the target's stored one is made current for the wait to work
  // under.
  current_ticket_ = ticket_for(request.target_id, std::nullopt);
  services_.await_ready(*this, request.target_id, request.path, root->second);
}

void DiscoveryActor::on(ReconcileDirectory& request) {
  // The prefix keeps these keys apart from those of ProcessDirectory in the same set, so
  // "reconcile:t1:/a" and "t1:/a" do not block each other.
  std::string key = "reconcile:" + request.target_id + ":" + request.path;
  if (!processing_keys_->insert(key)) {
    telemetry::debug(kTarget, "[Discovery] Reconciliação de diretório já em andamento",
                     {{"target_id", request.target_id}, {"path", request.path}});
    return;
  }
  std::expected<ScanStats, std::string> scanned;
  {
    KeyHold hold(*processing_keys_, std::move(key));
    if (!take_ticket(request.target_id, request.ticket, request.path)) return;
    std::optional<database::PoolBinding> bound;
    if (current_ticket_.pool) bound.emplace(current_ticket_.pool);
    const std::string root = root_for(request.target_id, request.path);
    // Passes false for recursive, where ProcessDirectory passes true: a reconciliation covers the
    // directory itself and does not ask for a walk of its subtree.
    scanned = discover_recursive(request.target_id, request.path, root, false);
  }
  // A failure ends here with a warning; this handler neither retries nor changes the target's
  // records.
  if (!scanned) {
    telemetry::warn(kTarget, "[Discovery] Erro ao reconciliar diretório",
                    {{"target_id", request.target_id},
                     {"path", request.path},
                     telemetry::error_field("error", scanned.error())});
    return;
  }
  // Files processed mean the reconciliation picked something up, which is worth an info line: 3
  // files log at info, 0 at debug, so routine passes stay quiet.
  telemetry::log(scanned->files_processed != 0 ? telemetry::Level::Info : telemetry::Level::Debug,
                 kTarget,
                 scanned->files_processed != 0 ? "[Discovery] Reconciliação recuperou arquivos do "
                                                 "diretório"
                                               : "[Discovery] Diretório reconciliado",
                 {{"target_id", request.target_id},
                  {"path", request.path},
                  {"files_found", scanned->files_found},
                  {"files_processed", scanned->files_processed},
                  {"files_skipped", scanned->files_skipped()},
                  {"duration_ms", scanned->duration_ms}});
}

}  // namespace tovrel::actors::monitoring::discovery
