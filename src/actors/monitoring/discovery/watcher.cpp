/*
 * Turns file system events into uploads and folder scans for the monitored targets. A detached
 * thread per watch reads the event channel and sorts out lost roots, missing watches and rescans;
 * what remains asks for a delayed reconciliation of the parent folder and starts a readiness wait
 * for the path. A wait polls its path on the executor until the file has settled, then calls the
 * intake, or hands a new folder to the actor. The pending keys, shared with the actor and its
 * scans, keep a path from being waited on twice, so each way out of a wait or a reconciliation
 * must free its key.
 */
#include "actors/monitoring/discovery/watcher.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <utility>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/discovery/monitoring_upload.hpp"
#include "actors/monitoring/discovery/readiness.hpp"
#include "actors/monitoring/stop_generation.hpp"
#include "database/connection.hpp"
#include "database/repositories/monitor.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "modules/targets/cleanup.hpp"
#include "platform/file_state.hpp"
#include "platform/inotify_watcher.hpp"
#include "runtime/thread.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using platform::FsAccess;
using platform::FsAccessMode;
using platform::FsEvent;
using platform::FsKind;
using platform::FsModify;
using platform::FsRename;

constexpr std::string_view kTarget = "monitoring.discovery";
// Shown to the user: it opens the stored last_error and is the text of the notification.
constexpr std::string_view kShortOfWatchesText =
    "O sistema não tem mais watches de arquivos livres (fs.inotify.max_user_watches): algumas "
    "pastas são verificadas a cada 60 s até poderem ser observadas.";

// The text before the last "/"; "/" for a path directly below the root of the file system.
std::optional<std::string> parent_of(const std::string& path) {
  // Trailing slashes are cut first: "/a/b/" becomes "/a/b" and gives "/a". "/a" gives "/", while
  // "/" itself and a name without a slash give nothing.
  std::string_view rest = path;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return rest.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(rest.substr(0, slash));
}

// "/a/b/" gives "b"; "/" gives an empty string, which poll checks for before it uses the name.
std::string last_path_component(const std::string& path) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Runs on the watch thread, or from the hold's sink for events kept during the first scan. For
// each path it makes up to two independent requests, a reconciliation of the parent and a wait for
// the path itself, each claimed by inserting its own key.
void handle_notify_event(WatchRuntime& runtime, const WatchTarget& target, const FsEvent& event) {
  // A stopped watch whose watcher the actor has not dropped yet.
  if (stop_generations().stale(target.target_id, target.ticket)) return;
  for (const auto& path : event.paths) {
    const std::string shown = shared::lossy_utf8(path);
    if (!modules::monitor::lies_under(path, target.root)) {
      telemetry::debug(kTarget, "[DiscoveryActor] Evento fora da raiz monitorada ignorado",
                       {{"path", shown}, {"monitoring_root", target.root}});
      continue;
    }
    // Nothing inside a folder the scan skips is looked at: no wait, no reconciliation.
    if (modules::monitor::lies_in_skipped_folder(path, target.root)) {
      telemetry::debug(kTarget, "[Discovery] - arquivo em pasta ignorada", {{"file", shown}});
      continue;
    }
    // Every event asks for its folder's reconciliation, a path already waited on included.
    if (const auto parent = parent_of(path); parent && !parent->empty() &&
                                             shared::is_valid_utf8(*parent) &&
                                             modules::monitor::lies_under(*parent, target.root)) {
      // The prefix keeps this key apart from the wait keys in the same set. While it is present,
      // further events in the folder add nothing: with a delay of 3000 ms, events at 0, 1000 and
      // 2500 ms lead to one reconciliation at 3000 ms.
      std::string key = "reconcile:" + target.target_id + ":" + *parent;
      if (target.pending_keys->insert(key)) {
        runtime.schedule_parent_reconciliation(target, *parent, std::move(key));
      }
    }
    std::string key = target.target_id + ":" + path;
    const bool confirmed = confirms_written(event.kind);
    // A creation usually starts the wait and the writer's close arrives while it runs. That close
    // must still reach the running wait, hence the confirm below, although no second wait is
    // started.
    if (!target.pending_keys->insert(key)) {
      telemetry::debug(kTarget, "[DiscoveryActor] Path já aguardando/processando, ignorando",
                       {{"file", shown}, {"target_id", target.target_id}});
      if (confirmed) runtime.confirm(key);
      continue;
    }
    // The key now belongs to the wait, which frees it when it ends.
    runtime.process_event_path(target, path, std::move(key), confirmed);
  }
}

// Folders of the tree got no watch: the photographer hears of it once, and the monitoring keeps
// the reason; the watcher looks at those folders again on its own until they are watched.
void report_short_of_watches(const WatchTarget& target, const FsEvent& event) {
  if (stop_generations().stale(target.target_id, target.ticket)) return;
  const std::string last_error =
      fmt::format("{} {} ({})", kShortOfWatchesText, event.error,
                  shared::lossy_utf8(event.paths.empty() ? target.root : event.paths.front()));
  telemetry::error(
      kTarget, "[Discovery] Pastas sem watch; verificadas de novo periodicamente",
      {{"target_id", target.target_id},
       {"path", shared::lossy_utf8(event.paths.empty() ? target.root : event.paths.front())},
       telemetry::error_field("error", event.error)});
  // Declared outside the `if` so that the binding lasts until the function ends and covers the
  // status update. A ticket without a pool leaves it empty.
  std::optional<database::PoolBinding> bound;
  if (target.ticket.pool) bound.emplace(target.ticket.pool);
  // The status stays "active", since the other folders are still watched; only the reason is
  // recorded. If storing fails, the notification is sent all the same.
  if (auto stored =
          database::repositories::update_monitor_status(target.target_id, "active", last_error);
      !stored) {
    telemetry::warn(
        kTarget, "[Discovery] Erro ao gravar last_error do monitoramento",
        {{"target_id", target.target_id}, telemetry::error_field("error", stored.error())});
  }
  namespace cleanup = modules::targets::cleanup;
  (void)cleanup::send_cleanup_notification(
      "[Discovery]", target.target_id, std::nullopt,
      {cleanup::folder_entry(event.paths.empty() ? target.root : event.paths.front())},
      std::string(kShortOfWatchesText));
}

}  // namespace

// The state of one wait. The queued poll closures own it, while waits_ holds only a weak reference
// for confirm, finish and drop_waits. Polls of one wait never overlap, because each schedules the
// next as its last step; only the two atomics are written from other threads.
struct WatchRuntime::PathWait {
  WatchTarget target;
  std::string path;
  std::string key;
  // Polls since the start or since the last passing intake failure, compared with
  // readiness_attempts.
  std::uint32_t attempt = 0;
  FileSettling settling;
  // Set from the event thread when the writer's close or a move-in arrives during the wait.
  std::atomic<bool> confirmed{false};
  // Counts as confirmed when settling is judged, but unlike `confirmed` does not lead to
  // resend_changed after the intake.
  bool from_scan = false;
  // Intakes that met a busy or full disk; the wait offers the file again after each.
  std::uint32_t offered_again = 0;
  // Ended by a stop: its key belongs to it no more.
  std::atomic<bool> dropped{false};
};

// The executor's thread count is read from options_, so options_ must be declared before
// executor_, and executor_ before timer_, which is built on it. After the body no function in
// options_ is left empty by the caller's omission.
WatchRuntime::WatchRuntime(Options options)
    : options_(std::move(options)),
      executor_(std::make_shared<runtime::Executor>("discovery-work",
                                                    options_.settings.executor_threads)),
      timer_(std::make_unique<runtime::Timer>("discovery-timer", executor_)) {
  if (!options_.intake) options_.intake = default_intake(*options_.fs);
  if (!options_.resend_changed) options_.resend_changed = queue_changed_after_send;
  if (!options_.make_watcher) options_.make_watcher = platform::inotify_watcher_factory();
}

// The closures on the timer and executor capture a raw `this`, so both are shut down before the
// members go. The timer feeds the executor and is therefore stopped first.
WatchRuntime::~WatchRuntime() {
  timer_->stop();
  executor_->shutdown();
}

// Returns false when the key is already pending, so callers may ask repeatedly for the same file.
// The key has the same form as in handle_notify_event and deferral; a change to one must be made
// in all.
bool WatchRuntime::wait_for_ready(const WatchTarget& target, const std::string& path) {
  std::string key = target.target_id + ":" + path;
  if (!target.pending_keys->insert(key)) return false;
  start_wait(target, path, std::move(key), true, false);
  return true;
}

// The caller must have inserted the key already; here it is only passed on.
void WatchRuntime::process_event_path(const WatchTarget& target, const std::string& path,
                                      std::string key, bool confirmed) {
  start_wait(target, path, std::move(key), false, confirmed);
}

// A key without a wait is left alone: the wait may have ended between the event's failed insert
// and this call.
void WatchRuntime::confirm(const std::string& key) {
  std::lock_guard lock(waits_mutex_);
  const auto found = waits_.find(key);
  if (found == waits_.end()) return;
  if (auto wait = found->second.lock()) wait->confirmed = true;
}

std::chrono::steady_clock::time_point WatchRuntime::now() const {
  return options_.settings.clock ? options_.settings.clock() : std::chrono::steady_clock::now();
}

// Expects the key to be in the pending set. If the executor refuses the first poll, finish removes
// the entry and frees the key, so the path is not blocked for good.
void WatchRuntime::start_wait(const WatchTarget& target, const std::string& path, std::string key,
                              bool from_scan, bool confirmed) {
  auto wait = std::make_shared<PathWait>();
  wait->target = target;
  wait->path = path;
  wait->key = std::move(key);
  wait->from_scan = from_scan;
  wait->confirmed = confirmed;
  {
    std::lock_guard lock(waits_mutex_);
    // Registered before the poll is posted. A poll can end at once, and finish would take a
    // missing entry for a dropped wait and leave the key pending.
    waits_[wait->key] = wait;
  }
  // The first read comes at once, off the caller's thread.
  if (!executor_->post([this, wait] { poll(wait); })) finish(*wait);
}

// Compares the wait itself and not only the key: after drop_waits a newer wait may hold the same
// key, and an old poll that ends late must not free it.
void WatchRuntime::finish(const PathWait& wait) {
  {
    std::lock_guard lock(waits_mutex_);
    const auto found = waits_.find(wait.key);
    if (found == waits_.end() || found->second.lock().get() != &wait) return;  // dropped
    waits_.erase(found);
  }
  // Freed after the map entry is gone, so a new wait that claims the key does not find the old
  // entry in its place.
  wait.target.pending_keys->erase(wait.key);
}

// Entries whose wait has expired are removed whichever target was asked for; live waits of other
// targets stay.
void WatchRuntime::drop_waits(const std::optional<std::string>& target_id) {
  std::lock_guard lock(waits_mutex_);
  for (auto it = waits_.begin(); it != waits_.end();) {
    const auto wait = it->second.lock();
    if (wait && target_id && wait->target.target_id != *target_id) {
      ++it;
      continue;
    }
    if (wait) {
      // A poll not yet begun sees the flag and returns. One already running goes on, but its
      // finish finds no entry and changes nothing, and a poll it schedules ends at the flag. That
      // is why the key is freed here.
      wait->dropped = true;
      wait->target.pending_keys->erase(wait->key);
    }
    it = waits_.erase(it);
  }
}

// One look at the path. It ends in finish, which frees the key, or schedules the next look.
void WatchRuntime::poll(const std::shared_ptr<PathWait>& wait) {
  // No finish here: drop_waits has freed the key, and another wait may own it by now.
  if (wait->dropped) return;
  const WatchTarget& target = wait->target;
  if (stop_generations().stale(target.target_id, target.ticket)) {
    telemetry::debug(kTarget, "[Discovery] Espera de arquivo de um monitoramento parado descartada",
                     {{"target_id", target.target_id}, {"path", shared::lossy_utf8(wait->path)}});
    finish(*wait);
    return;
  }
  // The first poll comes at once, so with 600 attempts at 500 ms a path that never gets ready is
  // given up after 599 intervals, about 300 s plus the time of the reads.
  ++wait->attempt;

  // Links below the root are never followed; the root itself was resolved when it was watched.
  const auto stamp = platform::stamp_of(wait->path, wait->path == target.root, *options_.fs);
  if (stamp && stamp->type == platform::EntryType::link) {
    telemetry::debug(kTarget, "[DiscoveryActor] Link simbólico ignorado",
                     {{"path", shared::lossy_utf8(wait->path)}});
    finish(*wait);
    return;
  }
  // A folder is not waited on: the actor is asked to process it, with the ticket of the start that
  // saw it. A name that is empty or not UTF-8 ends the wait without a message.
  if (stamp && stamp->type == platform::EntryType::folder) {
    const std::string name = last_path_component(wait->path);
    if (!name.empty() && shared::is_valid_utf8(name)) {
      if (modules::monitor::is_skipped_folder_name(name)) {
        telemetry::debug(kTarget, "[DiscoveryActor] Diretório ignorado",
                         {{"directory", wait->path}});
      } else {
        telemetry::info(kTarget, "[DiscoveryActor] Detectado novo diretório",
                        {{"directory", wait->path}});
        (void)send_message<DiscoveryMessage>(
            target.discovery, ProcessDirectory{target.target_id, wait->path, target.ticket});
      }
    }
    finish(*wait);
    return;
  }

  bool ready = false;
  // A path that cannot be read and an empty file both count as not ready. They are polled until
  // the attempts run out, so a file that is created first and filled later is still taken.
  if (stamp && stamp->type == platform::EntryType::file && stamp->size > 0) {
    ready = wait->settling.observe(*stamp, platform::probe_writers(wait->path, *options_.fs),
                                   wait->confirmed || wait->from_scan, now(),
                                   options_.settings.settle_window);
  } else {
    // What was observed before no longer describes the file, so settling starts over once there is
    // content again.
    wait->settling.reset();
  }

  if (ready) {
    // Stays false when the hold is refused because the target was stopped: the wait then ends
    // without an intake.
    bool offer_again = false;
    // Held through the intake: a stop answers only once it is done.
    if (const auto hold = stop_generations().hold(target.target_id, target.ticket,
                                                  shared::lossy_utf8(wait->path))) {
      if (auto taken = options_.intake(target.target_id, wait->path, target.root, target.checksum);
          !taken) {
        // A write outage loses nothing: the wait goes on and offers the file again.
        offer_again = is_passing_intake_failure(taken.error(), *options_.fs);
        // offered_again is raised only further down, so the first passing failure is a warning and
        // its repeats are debug lines. A failure that does not pass is logged as a warning each
        // time.
        const auto level = offer_again && wait->offered_again > 0 ? telemetry::Level::Debug
                                                                  : telemetry::Level::Warn;
        telemetry::log(level, kTarget,
                       fmt::format("[Discovery] - erro ao processar arquivo {}: {}",
                                   shared::lossy_utf8(wait->path), taken.error()));
      } else if (wait->confirmed) {
        // Reached only after a successful intake of a file whose writing an event confirmed; a
        // file known from a scan alone is not resent. A failure here is logged and the wait still
        // ends.
        if (auto resent = options_.resend_changed(target.target_id, wait->path); !resent) {
          telemetry::warn(kTarget, "[Discovery] - erro ao reenviar arquivo alterado",
                          {{"file", shared::lossy_utf8(wait->path)},
                           telemetry::error_field("error", resent.error())});
        }
      }
    }
    if (!offer_again) {
      finish(*wait);
      return;
    }
    ++wait->offered_again;
    // Starting the count again keeps a long outage from using up the attempts; the limit applies
    // only to a file that does not become ready.
    wait->attempt = 0;
    wait->settling.reset();
  } else if (wait->attempt >= options_.settings.readiness_attempts) {
    telemetry::warn(kTarget, "[DiscoveryActor] Evento ignorado porque o path não ficou pronto",
                    {{"target_id", target.target_id}, {"path", wait->path}});
    // With the key freed, a later event or scan can start a new wait for the path.
    finish(*wait);
    return;
  }
  // The closure's reference keeps the wait alive between polls. The interval runs from the end of
  // this poll, so slow reads or intakes do not pile up.
  if (timer_->schedule_after(options_.settings.readiness_interval, [this, wait] { poll(wait); }) ==
      0) {
    finish(*wait);  // shutting down
  }
}

// Takes over a key the caller has inserted. It is not listed in waits_, so drop_waits does not
// touch it; it is freed when the timer fires or refuses the job.
void WatchRuntime::schedule_parent_reconciliation(const WatchTarget& target,
                                                  const std::string& folder, std::string key) {
  // Everything is captured by copy, as the closure runs after this call has returned; `key` must
  // also remain usable below if the timer refuses.
  auto send = [target, folder, key] {
    // Checked when the delay is over, since the target may have been stopped in the meantime. The
    // key is freed in either case, and the next event then starts a new delay.
    if (!stop_generations().stale(target.target_id, target.ticket)) {
      (void)send_message<DiscoveryMessage>(
          target.discovery, ReconcileDirectory{target.target_id, folder, target.ticket});
    }
    target.pending_keys->erase(key);
  };
  if (timer_->schedule_after(options_.settings.reconcile_delay, std::move(send)) == 0) {
    target.pending_keys->erase(key);
  }
}

ScanDeferral WatchRuntime::deferral(const WatchTarget& target) {
  ScanDeferral deferral;
  // Builds the same key as wait_for_ready, so it also reports waits that events started.
  deferral.waiting = [keys = target.pending_keys](const std::string& target_id,
                                                  const std::string& path) {
    return keys->contains(target_id + ":" + path);
  };
  // Captures a raw `this`: the deferral must not outlive the runtime. The bound scan function
  // keeps a shared reference to it while the scan runs.
  deferral.wait_for_ready = [this, target](const std::string& target_id, const std::string& path,
                                           const std::string& root) {
    // Target id and root come from the call, while senders, pending keys and ticket stay those of
    // the scan.
    WatchTarget scanned = target;
    scanned.target_id = target_id;
    scanned.root = root;
    wait_for_ready(scanned, path);
  };
  return deferral;
}

// Decides which events can mean new content. Opening, reading and closing after a read are left
// out.
bool is_handled_event(const platform::FsEventKind& kind) {
  switch (kind.kind) {
    case FsKind::Any:
    case FsKind::Create: return true;
    // When a.jpg is renamed to b.jpg, the event for the old name is dropped, as nothing is left
    // there to read; the one for the new name is handled.
    case FsKind::Modify: return kind.modify != FsModify::Name || kind.rename != FsRename::From;
    case FsKind::Access:
      return kind.access == FsAccess::Close &&
             (kind.access_mode == FsAccessMode::Write || kind.access_mode == FsAccessMode::Any ||
              kind.access_mode == FsAccessMode::Other);
    case FsKind::Remove:
    case FsKind::Other: return false;
  }
  return false;
}

// Narrower than is_handled_event: a creation or a plain write is handled but proves nothing about
// completeness. A close counts unless its mode is read or execute, and so does a rename except for
// its old name, because a moved file arrives whole.
bool confirms_written(const platform::FsEventKind& kind) {
  if (kind.kind == FsKind::Access) {
    return kind.access == FsAccess::Close && kind.access_mode != FsAccessMode::Read &&
           kind.access_mode != FsAccessMode::Execute;
  }
  return kind.kind == FsKind::Modify && kind.modify == FsModify::Name &&
         kind.rename != FsRename::From;
}

// The body of the watch thread. The root_gone, unwatched and rescan flags are tested before the
// event kind, so such events are acted on whatever their kind is.
void run_watcher_events(std::shared_ptr<WatchRuntime> runtime,
                        std::shared_ptr<platform::FsChannel> events, WatchTarget target) {
  // One report per watch: later folders without a watch add neither a log line nor a notification.
  bool told_short_of_watches = false;
  while (auto message = events->recv()) {
    // An error from the watcher does not end the loop; events that follow are still handled.
    if (!*message) {
      telemetry::error(kTarget, "[Discovery] - erro no watcher: " + message->error());
      continue;
    }
    const FsEvent& event = **message;
    // The watcher goes along with the target id, since start_watching may have put another one
    // under the same id by the time the actor reads the message.
    if (event.root_gone) {
      (void)send_message<DiscoveryMessage>(
          target.discovery, WatchLost{target.target_id, target.root, target.watcher});
      continue;
    }
    if (event.unwatched) {
      if (!told_short_of_watches) {
        told_short_of_watches = true;
        report_short_of_watches(target, event);
      }
      continue;
    }
    if (event.rescan) {
      for (const auto& path : event.paths) {
        if (path == target.root) {
          // Lost events: look at the whole watched tree again, as the watch itself covers it.
          telemetry::warn(kTarget,
                          "[DiscoveryActor] Eventos do watcher perdidos; reescaneando a raiz",
                          {{"target_id", target.target_id}, {"path", target.root}});
        } else {
          // A folder still (or until now) without a watch of its own.
          telemetry::debug(kTarget, "[Discovery] Pasta sem watch verificada de novo",
                           {{"target_id", target.target_id}, {"path", shared::lossy_utf8(path)}});
        }
        // A recursive watch has the folder processed as a tree; otherwise only the folder's own
        // files are looked at again, so subfolders outside the watch are not drawn in.
        if (target.recursive) {
          (void)send_message<DiscoveryMessage>(
              target.discovery, ProcessDirectory{target.target_id, path, target.ticket});
        } else {
          (void)send_message<DiscoveryMessage>(
              target.discovery, ReconcileDirectory{target.target_id, path, target.ticket});
        }
      }
      continue;
    }
    if (!is_handled_event(event.kind)) {
      telemetry::debug(kTarget, "[DiscoveryActor] Evento ignorado",
                       {{"notify_event", telemetry::DebugValue{event.kind.describe()}}});
      continue;
    }
    telemetry::info(kTarget, "[DiscoveryActor] Notify event details",
                    {{"notify_event", telemetry::DebugValue{event.describe()}}});
    // While the hold keeps events, they are left to its sink. They have passed the kind filter by
    // then, so the sink hands them straight to handle_notify_event.
    if (target.hold && target.hold->keep(event, confirms_written(event.kind))) continue;
    handle_notify_event(*runtime, target, event);
  }
}

std::expected<void, std::string> start_watching(DiscoveryActor& actor,
                                                const std::shared_ptr<WatchRuntime>& runtime,
                                                const std::string& target_id,
                                                const std::string& path, bool recursive) {
  // The actor's root for the target takes precedence over `path`, as events are checked against
  // the monitoring root; without an entry, `path` serves as the root.
  const auto root = actor.monitored_roots().find(target_id);
  WatchTarget target{target_id,
                     root != actor.monitored_roots().end() ? root->second : path,
                     recursive,
                     actor.checksum_sender(),
                     actor.self_sender(),
                     actor.pending_paths(),
                     {},
                     actor.work_ticket()};

  auto events = platform::FsChannel::create();
  auto made = runtime->make_watcher()(events);
  if (!made) return std::unexpected("Erro ao iniciar watching: " + made.error());
  std::shared_ptr<platform::FsWatcher> watcher(std::move(*made));
  // On failure the local reference releases the watcher; no thread has been started and nothing
  // stored in the actor.
  if (auto watching = watcher->watch(path, recursive); !watching) {
    return std::unexpected("Erro ao iniciar watching: " + watching.error());
  }
  target.watcher = watcher;
  target.hold = actor.event_hold(target_id);
  if (target.hold) {
    // What the scan's time kept is handled as it would have been; the hold keeps no reference
    // back to itself.
    WatchTarget replayed = target;
    replayed.hold.reset();
    // Set before the thread starts, so that no event this thread gives to the hold lacks a sink.
    target.hold->set_sink([runtime, replayed](std::vector<FsEvent> kept) {
      telemetry::info(kTarget, "[Discovery] Eventos recebidos durante o scan inicial tratados",
                      {{"target_id", replayed.target_id}, {"events", kept.size()}});
      for (const auto& event : kept) handle_notify_event(*runtime, replayed, event);
    });
  }

  // Nobody joins this thread, so it owns all it uses: shared references to runtime and channel,
  // and its own target. The lambda is mutable to let these be moved into the loop, which releases
  // them when the channel yields no more messages.
  runtime::start_thread("discovery-watch", [runtime, events,
                                            target = std::move(target)](std::stop_token) mutable {
    run_watcher_events(std::move(runtime), std::move(events), std::move(target));
  }).detach();
  telemetry::debug(kTarget, "[Discovery] - watcher começou a rodar",
                   {{"target_id", target_id}, {"path", path}});
  // Stored last, once nothing can fail any more. An earlier watcher under the same id is replaced,
  // which gives up the actor's reference to it.
  actor.watchers()[target_id] = std::move(watcher);
  return {};
}

}  // namespace tovrel::actors::monitoring::discovery
