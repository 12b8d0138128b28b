#pragma once
// The discovery actor: owns what the back end does with monitored folders on disk. It runs the
// initial scan of a root, starts and stops each target's watcher, scans directories the
// watchers report and answers which targets are monitored. One message at a time, each to its
// end, on one thread.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/discovery/event_hold.hpp"
#include "actors/monitoring/discovery/services.hpp"
#include "actors/monitoring/messages.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::actors::monitoring::discovery {

// A set of keys behind a lock, shared with the watcher tasks.
class KeySet {
 public:
  // False when the key was present already.
  bool insert(const std::string& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// A running watcher; dropping the last reference stops it.
using WatcherHandle = std::shared_ptr<void>;

class DiscoveryActor {
 public:
  DiscoveryActor(std::shared_ptr<platform::AppHandle> app, Sender<DiscoveryMessage> channel,
                 Sender<ChecksumMessage> checksum, Sender<DiscoveryMessage> self,
                 DiscoveryServices services);

  // Waits for the database, then handles messages until the channel is closed and drained.
  void run();
  // One message, to its end.
  void handle(DiscoveryMessage message);

  std::expected<ScanStats, std::string> discover_recursive(const std::string& target_id,
                                                           const std::string& directory,
                                                           const std::string& root, bool recursive);

  // What start_watching works on.
  std::map<std::string, WatcherHandle>& watchers() { return watchers_; }
  std::map<std::string, std::string>& monitored_roots() { return monitored_roots_; }
  const Sender<ChecksumMessage>& checksum_sender() const { return checksum_; }
  const Sender<DiscoveryMessage>& self_sender() const { return self_; }
  const std::shared_ptr<platform::AppHandle>& app() const { return app_; }
  const std::shared_ptr<KeySet>& pending_paths() const { return pending_paths_; }
  // The hold a watch of the target set up before its initial scan keeps events in; null when none.
  std::shared_ptr<EventHold> event_hold(const std::string& target_id) const {
    const auto found = holds_.find(target_id);
    return found != holds_.end() ? found->second : nullptr;
  }
  // The ticket of the message being handled: what its scan and watcher work under.
  const WorkTicket& work_ticket() const { return current_ticket_; }

 private:
  void on(StartScan& request);
  void on(StartWatching& request);
  void on(StopWatching& request);
  void on(GetActiveMonitors& request);
  void on(ProcessDirectory& request);
  void on(ReconcileDirectory& request);
  void on(WatchLost& request);
  void on(AwaitFileReady& request);
  void on(StopAllWatching& request);
  // Hands the target's kept events over, if a watch keeps any.
  void release_hold(const std::string& target_id);
  // The message's own ticket, else the target's current one, else one issued now.
  WorkTicket ticket_for(const std::string& target_id, const std::optional<WorkTicket>& own) const;
  void forget(const std::optional<std::string>& target_id);
  // Makes the directory scan's ticket current; false (logged) when it is stale.
  bool take_ticket(const std::string& target_id, const std::optional<WorkTicket>& own,
                   const std::string& path);
  const std::string& root_for(const std::string& target_id, const std::string& path) const;

  std::shared_ptr<platform::AppHandle> app_;
  Sender<DiscoveryMessage> channel_;
  Sender<ChecksumMessage> checksum_;
  // Kept so the watcher tasks can always send back; the channel stays open while the actor runs.
  Sender<DiscoveryMessage> self_;
  DiscoveryServices services_;
  std::map<std::string, WatcherHandle> watchers_;
  std::map<std::string, std::string> monitored_roots_;
  // The ticket each monitored target's work runs under.
  std::map<std::string, WorkTicket> tickets_;
  // Watches waiting for their initial scan to end.
  std::map<std::string, std::shared_ptr<EventHold>> holds_;
  WorkTicket current_ticket_;
  std::shared_ptr<KeySet> processing_keys_ = std::make_shared<KeySet>();
  std::shared_ptr<KeySet> pending_paths_ = std::make_shared<KeySet>();
};

}  // namespace tovrel::actors::monitoring::discovery
