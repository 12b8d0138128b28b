#pragma once
// The folder watcher of a monitored target: change events become readiness waits, then an
// intake for a file or a ProcessDirectory for a folder, and each folder with activity gets one
// delayed ReconcileDirectory. Waits and reconciliations are entries of one shared timer; the
// reads and intakes they lead to run on its small executor, never on a thread per path.
#include <expected>
#include <memory>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "actors/monitoring/discovery/actor.hpp"
#include "actors/monitoring/discovery/scanner.hpp"
#include "actors/monitoring/discovery/settings.hpp"
#include "actors/monitoring/messages.hpp"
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
};

// The timer, executor, intake and watcher backend shared by every watcher of one actor.
class WatchRuntime {
 public:
  struct Options {
    DiscoverySettings settings;
    IntakeFn intake;                          // empty: process_file_async
    platform::FsWatcherFactory make_watcher;  // empty: inotify
  };

  explicit WatchRuntime(Options options);
  // Stops the timer (waiting entries are dropped) and lets the executor finish its work.
  ~WatchRuntime();
  WatchRuntime(const WatchRuntime&) = delete;
  WatchRuntime& operator=(const WatchRuntime&) = delete;

  const DiscoverySettings& settings() const { return options_.settings; }
  const IntakeFn& intake() const { return options_.intake; }
  const platform::FsWatcherFactory& make_watcher() const { return options_.make_watcher; }

  // Takes the "target:path" key and starts a readiness wait for a file a scan met, unless one
  // runs already; false then. The scan has applied its own rules to the path, so the wait does
  // not judge its folders again.
  bool wait_for_ready(const WatchTarget& target, const std::string& path);
  // The readiness wait of an event path, for a key already taken; the key is released when the
  // wait ends. Ready as a file it goes to the intake unless a folder of its path is one the
  // scanner skips; ready as a folder, to ProcessDirectory.
  void process_event_path(const WatchTarget& target, const std::string& path, std::string key);
  // Sends ReconcileDirectory for the folder after the reconcile delay, then releases the key.
  void schedule_parent_reconciliation(const WatchTarget& target, const std::string& folder,
                                      std::string key);
  // What a scan of this target hands to the readiness waits.
  ScanDeferral deferral(const WatchTarget& target);

 private:
  struct PathWait;
  void start_wait(const WatchTarget& target, const std::string& path, std::string key,
                  bool from_scan);
  void poll(const std::shared_ptr<PathWait>& wait);

  Options options_;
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

// The event task of one watcher: runs on its own thread until the channel closes.
void run_watcher_events(std::shared_ptr<WatchRuntime> runtime,
                        std::shared_ptr<platform::FsChannel> events, WatchTarget target);

}  // namespace tovrel::actors::monitoring::discovery
