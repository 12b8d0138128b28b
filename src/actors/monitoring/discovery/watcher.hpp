#pragma once
// The folder watcher of a monitored target: change events become readiness waits, then an
// intake for a file or a ProcessDirectory for a folder, and each folder with activity gets one
// delayed ReconcileDirectory. Waits and reconciliations are entries of one shared timer; the
// reads and intakes they lead to run on its small executor, never on a thread per path.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/discovery/event_hold.hpp"
#include "actors/monitoring/discovery/scanner.hpp"
#include "actors/monitoring/discovery/settings.hpp"
#include "actors/monitoring/messages.hpp"
#include "actors/monitoring/work_ticket.hpp"
#include "platform/fs_watcher.hpp"
#include "runtime/timer.hpp"

namespace tovrel::actors::monitoring::discovery {

// What the event task of one watcher and the work it starts need to know.
struct WatchTarget {
  std::string target_id;
  std::string root;  // the monitoring root
  bool recursive = true;
  Sender<ChecksumMessage> checksum;
  Sender<DiscoveryMessage> discovery;
  std::shared_ptr<KeySet> pending_keys;
  // The watcher whose events these are, as the actor stores it.
  std::weak_ptr<void> watcher{};
  // The start this work belongs to: once stale, nothing more of it is queued.
  WorkTicket ticket{};
  // On while the initial scan runs: events wait in it instead of being handled.
  std::shared_ptr<EventHold> hold{};
};

// The timer, executor, intake and watcher backend shared by every watcher of one actor.
class WatchRuntime {
 public:
  struct Options {
    DiscoverySettings settings;
    IntakeFn intake;                          // empty: process_file_async
    platform::FsWatcherFactory make_watcher;  // empty: inotify
    // After the intake of a completed write: a file sent and changed since goes again. Empty:
    // queue_changed_after_send.
    std::function<std::expected<bool, std::string>(const std::string& target_id,
                                                   const std::string& path)>
        resend_changed{};
    // What the waits look at and the intake reads.
    const platform::FileSystem* fs = &platform::real_filesystem();
  };

  explicit WatchRuntime(Options options);
  // Stops the timer (waiting entries are dropped) and lets the executor finish its work.
  ~WatchRuntime();
  WatchRuntime(const WatchRuntime&) = delete;
  WatchRuntime& operator=(const WatchRuntime&) = delete;

  const DiscoverySettings& settings() const { return options_.settings; }
  const IntakeFn& intake() const { return options_.intake; }
  const platform::FsWatcherFactory& make_watcher() const { return options_.make_watcher; }
  const platform::FileSystem& fs() const { return *options_.fs; }

  // Takes the "target:path" key and starts a readiness wait for a file a scan met, unless one
  // runs already; false then.
  bool wait_for_ready(const WatchTarget& target, const std::string& path);
  // The readiness wait of an event path, for a key already taken; the key is released when the
  // wait ends. Ready as a file it goes to the intake; ready as a folder, to ProcessDirectory.
  // confirmed: the event was the writer's close or the file's move into place.
  void process_event_path(const WatchTarget& target, const std::string& path, std::string key,
                          bool confirmed = false);
  // A close or move-in seen for a path whose wait runs already (the key's wait, if any).
  void confirm(const std::string& key);
  // Sends ReconcileDirectory for the folder after the reconcile delay, then releases the key.
  void schedule_parent_reconciliation(const WatchTarget& target, const std::string& folder,
                                      std::string key);
  // What a scan of this target hands to the readiness waits.
  ScanDeferral deferral(const WatchTarget& target);
  // Ends the readiness waits of the target (of every target when absent) at once and frees
  // their paths; waiting reads of theirs come to nothing.
  void drop_waits(const std::optional<std::string>& target_id);

 private:
  struct PathWait;
  void start_wait(const WatchTarget& target, const std::string& path, std::string key,
                  bool from_scan, bool confirmed);
  void poll(const std::shared_ptr<PathWait>& wait);
  void finish(const PathWait& wait);
  std::chrono::steady_clock::time_point now() const;

  Options options_;
  std::mutex waits_mutex_;
  std::map<std::string, std::weak_ptr<PathWait>> waits_;
  std::shared_ptr<runtime::Executor> executor_;
  std::unique_ptr<runtime::Timer> timer_;
};

// Watches path for the target (the root recorded for it in the actor, else path itself) and
// starts its event task; the watcher replaces one stored for the target. Fails with
// "Erro ao iniciar watching: <watcher error>", leaving nothing behind.
std::expected<void, std::string> start_watching(DiscoveryActor& actor,
                                                const std::shared_ptr<WatchRuntime>& runtime,
                                                const std::string& target_id,
                                                const std::string& path, bool recursive);

// Whether the event task acts on an event of this kind.
bool is_handled_event(const platform::FsEventKind& kind);
// A writer's close, or a file moved into place: what a file whose writers cannot be probed
// waits for.
bool confirms_written(const platform::FsEventKind& kind);

// The event task of one watcher: runs on its own thread until the channel closes.
void run_watcher_events(std::shared_ptr<WatchRuntime> runtime,
                        std::shared_ptr<platform::FsChannel> events, WatchTarget target);

}  // namespace tovrel::actors::monitoring::discovery
