#pragma once
// Messages of the monitoring actors: the discovery actor's requests and its scan reply, the sync
// actor's requests and answer, the folder actor's requests, and the phases of a monitoring run.
// Every message is a variant of named structs; kName is the name used in send failures.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actors/monitoring/checksum_message.hpp"
#include "actors/monitoring/work_ticket.hpp"
#include "platform/app_handle.hpp"
#include "runtime/oneshot.hpp"

namespace tovrel::actors::monitoring {

// ---- discovery ----

// A directory of a scan whose own scan took more than 500 ms.
struct SlowDirectoryScan {
  std::string path{};
  std::uint64_t duration_ms = 0;
  std::uint32_t files_found = 0;
  std::uint32_t folders_found = 0;
  friend bool operator==(const SlowDirectoryScan&, const SlowDirectoryScan&) = default;
};

// The reply to StartScan. On failure only duration_ms is set besides the error.
struct ScanResult {
  std::string target_id{};
  bool success = false;
  std::optional<std::string> error{};
  std::uint64_t duration_ms = 0;
  std::uint32_t files_found = 0;
  std::uint32_t files_sent_to_checksum = 0;
  std::uint32_t files_skipped = 0;
  std::uint32_t folders_found = 0;
  std::uint32_t folders_cached = 0;
  std::uint64_t process_file_duration_ms = 0;
  std::uint64_t folder_cache_duration_ms = 0;
  std::uint32_t slow_files_gt_10ms = 0;
  std::uint32_t slow_files_gt_50ms = 0;
  std::uint32_t slow_files_gt_100ms = 0;
  std::vector<SlowDirectoryScan> slow_directories{};
  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// Target id to watched root path.
using ActiveMonitors = std::map<std::string, std::string>;

struct StartScan {
  static constexpr std::string_view kName = "StartScan";
  std::string target_id{};
  std::string root_path{};
  std::optional<runtime::OneShotSender<ScanResult>> reply{};
  bool recursive = false;
  // The start it belongs to; absent: issued when the actor takes the message.
  std::optional<WorkTicket> ticket{};
};

// The reply to StartWatching: the watch is set (its events may still be held for the scan).
struct WatchStarted {
  std::string target_id{};
  bool success = false;
  std::optional<std::string> error{};
};

struct StartWatching {
  static constexpr std::string_view kName = "StartWatching";
  std::string target_id{};
  std::string root_path{};
  bool recursive = false;
  std::optional<WorkTicket> ticket{};
  std::optional<runtime::OneShotSender<WatchStarted>> reply{};
  // Set before the initial scan: the watch's events are kept until the target's next StartScan
  // ends, then handled once per path.
  bool hold_for_scan = false;
};

struct StopWatching {
  static constexpr std::string_view kName = "StopWatching";
  std::string target_id{};
};

// Every target at once: a sign-in of another user.
struct StopAllWatching {
  static constexpr std::string_view kName = "StopAllWatching";
};

struct GetActiveMonitors {
  static constexpr std::string_view kName = "GetActiveMonitors";
  std::optional<runtime::OneShotSender<ActiveMonitors>> reply{};
};

// A new directory under a watched root; scanned with all its subfolders.
struct ProcessDirectory {
  static constexpr std::string_view kName = "ProcessDirectory";
  std::string target_id{};
  std::string path{};
  // The watch that asked; absent: the target's current one.
  std::optional<WorkTicket> ticket{};
};

// A delayed re-scan of one directory's own files.
struct ReconcileDirectory {
  static constexpr std::string_view kName = "ReconcileDirectory";
  std::string target_id{};
  std::string path{};
  // The watch that asked; absent: the target's current one.
  std::optional<WorkTicket> ticket{};
};

// A watched root that was deleted, moved away or unmounted; sent by that watcher's event task.
// Only the watcher it names is dropped: a newer start of the target keeps its own.
struct WatchLost {
  static constexpr std::string_view kName = "WatchLost";
  std::string target_id{};
  std::string path{};
  std::weak_ptr<void> watcher{};
};

// A file the upload of which found it changed: measured again by a readiness wait when it lies
// under the target's monitored root.
struct AwaitFileReady {
  static constexpr std::string_view kName = "AwaitFileReady";
  std::string target_id{};
  std::string path{};
};

using DiscoveryMessage =
    std::variant<StartScan, StartWatching, StopWatching, GetActiveMonitors, ProcessDirectory,
                 ReconcileDirectory, WatchLost, AwaitFileReady, StopAllWatching>;

// ---- sync ----

// The answer to StartSync; counts are 0 on failure.
struct SyncResult {
  std::string target_id{};
  bool success = false;
  std::uint64_t folders_synced = 0;
  std::uint64_t midias_synced = 0;
  std::optional<std::string> error{};
  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

// A sync nobody waits for.
struct StartSyncDetached {
  static constexpr std::string_view kName = "StartSyncDetached";
  std::string target_id{};
  std::string target_type{};
  bool verify_in_server = true;
};

// Without a reply the target is synced and the answer goes to no one.
struct StartSync {
  static constexpr std::string_view kName = "StartSync";
  std::string target_id{};
  std::string target_type{};  // "album" or "evento"
  std::optional<runtime::OneShotSender<SyncResult>> reply{};
  bool verify_in_server = true;
};

struct SyncCompleted {
  static constexpr std::string_view kName = "SyncCompleted";
  std::string target_id{};
};

using SyncMessage = std::variant<StartSyncDetached, StartSync, SyncCompleted>;

// ---- folder ----

// Queue one discovered file once its remote folder is known.
struct EnqueueUpload {
  static constexpr std::string_view kName = "EnqueueUpload";
  std::string upload_id{};
  std::string target_id{};
  std::string file_path{};
  std::string file_name{};
  std::string media_type{};  // "photo" or "video"
  std::string file_mime{};
  std::string checksum{};
  std::string monitoring_root{};
  std::int64_t file_size = 0;
  std::int64_t file_id = 0;
};

// Accepted and dropped.
struct Notice {
  static constexpr std::string_view kName = "Notice";
  std::string text{};
};

using FolderMessage = std::variant<EnqueueUpload, Notice>;

// ---- phases ----

enum class MonitoringPhase { Idle, Syncing, Scanning, Watching };

// "idle", "syncing", "scanning", "watching".
std::string_view phase_word(MonitoringPhase phase);

// ---- progress event ----

inline constexpr const char* kMonitoringProgressEvent = "monitoring-progress";

// Tells the interface how a monitoring start advances: {target_id, phase, message} and then
// each counter the caller knows, in the order folders_total, folders_synced, midias_synced.
// Best effort: a failure is ignored and not logged.
void emit_monitoring_progress(const std::shared_ptr<platform::AppHandle>& app,
                              std::string_view target_id, std::string_view phase,
                              std::string_view message,
                              std::optional<std::uint64_t> folders_total = std::nullopt,
                              std::optional<std::uint64_t> folders_synced = std::nullopt,
                              std::optional<std::uint64_t> midias_synced = std::nullopt);

}  // namespace tovrel::actors::monitoring
