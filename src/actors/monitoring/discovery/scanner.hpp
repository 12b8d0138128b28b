#pragma once
// The scan of a monitored folder: each regular file offered to the intake, each subfolder
// registered in the local folder cache and, when recursive, entered; and the counters of the
// scan, as the discovery actor turns them into its reply and log lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "actors/monitoring/discovery/file_processor.hpp"
#include "actors/monitoring/discovery/settings.hpp"
#include "actors/monitoring/messages.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/saturating.hpp"

namespace tovrel::actors::monitoring::discovery {

// How many slow directories a scan keeps.
inline constexpr std::size_t kSlowDirectoriesKept = 5;

using shared::saturating_add;

struct ScanStats {
  std::vector<SlowDirectoryScan> slow_directories;
  std::uint64_t duration_ms = 0;
  std::uint64_t process_file_duration_ms = 0;
  std::uint64_t folder_cache_duration_ms = 0;
  std::uint32_t files_found = 0;
  // Files taken through to the queueing step, new upload or not.
  std::uint32_t files_processed = 0;
  // Files left out: kinds not accepted, hidden or system files, known verdicts.
  std::uint32_t files_rejected = 0;
  std::uint32_t files_in_server = 0;
  std::uint32_t files_sent_to_checksum = 0;
  std::uint32_t files_failed = 0;
  // Files whose name is not UTF-8: never sent, counted apart from the failures.
  std::uint32_t files_invalid_name = 0;
  // Of the failed ones, those whose writes met a busy or full disk: handed to a readiness wait
  // to be offered again.
  std::uint32_t files_left_to_retry = 0;
  std::uint32_t folders_found = 0;
  std::uint32_t folders_cached = 0;
  std::uint32_t slow_files_gt_10ms = 0;
  std::uint32_t slow_files_gt_50ms = 0;
  std::uint32_t slow_files_gt_100ms = 0;
  // The target was stopped during the scan, which ended there.
  bool stopped = false;

  std::uint32_t files_skipped() const {
    return saturating_add(
        saturating_add(saturating_add(files_rejected, files_in_server), files_failed),
        files_invalid_name);
  }

  // Adds another scan's counters and slow directories. duration_ms is the caller's to set:
  // a subfolder's own duration is part of the parent's already.
  void merge(const ScanStats& other) {
    process_file_duration_ms =
        saturating_add(process_file_duration_ms, other.process_file_duration_ms);
    folder_cache_duration_ms =
        saturating_add(folder_cache_duration_ms, other.folder_cache_duration_ms);
    files_found = saturating_add(files_found, other.files_found);
    files_processed = saturating_add(files_processed, other.files_processed);
    files_rejected = saturating_add(files_rejected, other.files_rejected);
    files_in_server = saturating_add(files_in_server, other.files_in_server);
    files_sent_to_checksum = saturating_add(files_sent_to_checksum, other.files_sent_to_checksum);
    files_failed = saturating_add(files_failed, other.files_failed);
    files_invalid_name = saturating_add(files_invalid_name, other.files_invalid_name);
    files_left_to_retry = saturating_add(files_left_to_retry, other.files_left_to_retry);
    folders_found = saturating_add(folders_found, other.folders_found);
    folders_cached = saturating_add(folders_cached, other.folders_cached);
    slow_files_gt_10ms = saturating_add(slow_files_gt_10ms, other.slow_files_gt_10ms);
    slow_files_gt_50ms = saturating_add(slow_files_gt_50ms, other.slow_files_gt_50ms);
    slow_files_gt_100ms = saturating_add(slow_files_gt_100ms, other.slow_files_gt_100ms);
    slow_directories.insert(slow_directories.end(), other.slow_directories.begin(),
                            other.slow_directories.end());
    stopped = stopped || other.stopped;
  }

  // Longest first (ties keep their order), at most kSlowDirectoriesKept.
  void sort_and_trim_slow_directories() {
    std::stable_sort(slow_directories.begin(), slow_directories.end(),
                     [](const SlowDirectoryScan& a, const SlowDirectoryScan& b) {
                       return a.duration_ms > b.duration_ms;
                     });
    if (slow_directories.size() > kSlowDirectoriesKept) {
      slow_directories.resize(kSlowDirectoriesKept);
    }
  }
};

// The intake of one file: target id, file path, monitoring root, checksum sender.
using IntakeFn = std::function<std::expected<ProcessOutcome, std::string>(
    const std::string& target_id, const std::string& file_path, const std::string& root,
    const Sender<ChecksumMessage>& checksum)>;

// The intake the running system uses: process_file_async on `fs`.
IntakeFn default_intake(const platform::FileSystem& fs = platform::real_filesystem());

// Files a scan leaves to a readiness wait instead of offering them itself.
struct ScanDeferral {
  // Whether a readiness wait runs for the target's path; such a file is left to it.
  std::function<bool(const std::string& target_id, const std::string& path)> waiting;
  // Starts a readiness wait for a file changed within the settle window or open for writing.
  std::function<void(const std::string& target_id, const std::string& path,
                     const std::string& root)>
      wait_for_ready;
};

struct ScanOptions {
  DiscoverySettings settings;
  IntakeFn intake;  // empty: process_file_async on `fs`
  const platform::FileSystem* fs = &platform::real_filesystem();
  // Empty: every regular file goes straight to the intake.
  ScanDeferral deferral;
  // The start the scan belongs to: checked before each file; once stale the scan ends, and
  // what its open batch holds is not committed. Empty: never stopped.
  std::optional<WorkTicket> ticket;
};

// Scans path (under root) for the target: its files, then, when recursive, its subfolders one
// after the other. A subfolder that cannot be listed is logged and skipped; the scanned folder
// itself failing to list fails with "Erro ao ler dir: <os error>".
std::expected<ScanStats, std::string> discover_recursive_impl(
    const std::string& target_id, const std::string& path, const std::string& root,
    const Sender<ChecksumMessage>& checksum, bool recursive, const ScanOptions& options = {});

}  // namespace tovrel::actors::monitoring::discovery
