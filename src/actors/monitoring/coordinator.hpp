#pragma once
// The monitoring coordinator: brings one target from nothing to watching in three phases, one
// after another — sync the remote side, scan the local folder, start the watcher — by asking
// the sync and discovery actors and waiting for their answers under time limits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "actors/channels.hpp"
#include "actors/monitoring/messages.hpp"
#include "actors/monitoring/work_ticket.hpp"
#include "platform/app_handle.hpp"
#include "runtime/clock.hpp"

namespace tovrel::actors::monitoring {

struct CoordinatorSettings {
  std::chrono::milliseconds sync_timeout{180'000};
  std::chrono::milliseconds scan_timeout{300'000};
  // Setting up the watches of a large tree.
  std::chrono::milliseconds watch_timeout{300'000};
  // A phase longer than this (strictly) logs a warning.
  std::chrono::milliseconds slow_phase{1000};
  // Empty: the steady clock.
  runtime::MonotonicClock clock{};
};

// The targets whose run is going on, each with the stop count its run's ticket was issued at. A
// run the target was stopped after is no longer live: the next start takes its mark over.
class InProgressTargets {
 public:
  enum class Acquired { Fresh, TakenOver, Held };
  // Held when a live run of the target holds the mark; otherwise the mark is this ticket's.
  Acquired try_acquire(const std::string& target_id, const WorkTicket& ticket);
  // The mark is still the one taken with this ticket.
  bool holds(const std::string& target_id, const WorkTicket& ticket) const;
  // Drops the mark only while it is still this ticket's.
  void release(const std::string& target_id, const WorkTicket& ticket);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::uint64_t> targets_;
};

struct TargetMonitoringState {
  std::string target_id{};
  std::string target_type{};
  std::string root_path{};
  std::optional<SyncResult> sync_result{};
  std::optional<ScanResult> scan_result{};
  bool recursive = false;
  MonitoringPhase phase = MonitoringPhase::Idle;
};

class MonitoringCoordinator {
 public:
  MonitoringCoordinator(std::shared_ptr<platform::AppHandle> app, Sender<SyncMessage> sync,
                        Sender<DiscoveryMessage> discovery, CoordinatorSettings settings = {});

  // The whole run; a second start of a target whose live run goes on succeeds at once. A start
  // after a stop always runs: a run stopped before it ends at its next step, quietly.
  std::expected<void, std::string> start_monitoring(const std::string& target_id,
                                                    const std::string& target_type,
                                                    const std::string& root_path, bool recursive,
                                                    bool verify_in_server);

  // The record of the target's last run. For the tests: defined in tests/support/actors, never
  // in the program.
  std::optional<TargetMonitoringState> state_of(const std::string& target_id) const;

 private:
  std::expected<void, std::string> run_phases(const std::string& target_id,
                                              const std::string& target_type,
                                              const std::string& root_path, bool recursive,
                                              bool verify_in_server, const WorkTicket& ticket);
  void update_phase(const std::string& target_id, MonitoringPhase phase);
  std::expected<SyncResult, std::string> execute_sync(const std::string& target_id,
                                                      const std::string& target_type,
                                                      bool verify_in_server);
  std::expected<WatchStarted, std::string> execute_watch(const std::string& target_id,
                                                         const std::string& root_path,
                                                         bool recursive, const WorkTicket& ticket);
  std::expected<ScanResult, std::string> execute_scan(const std::string& target_id,
                                                      const std::string& root_path, bool recursive,
                                                      const WorkTicket& ticket);
  std::chrono::steady_clock::time_point now() const;

  mutable std::shared_mutex states_mutex_;
  std::map<std::string, TargetMonitoringState> states_;
  InProgressTargets in_progress_;
  Sender<SyncMessage> sync_;
  Sender<DiscoveryMessage> discovery_;
  std::shared_ptr<platform::AppHandle> app_;
  CoordinatorSettings settings_;
};

}  // namespace tovrel::actors::monitoring
