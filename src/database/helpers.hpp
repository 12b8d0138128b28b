#pragma once
// Retry of database writes that meet a busy or locked database, and the logged text form of
// SQL failures. Every writer names its write with one of the operations below.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database {

// A retried write: its name in logs, how often it runs at most and its base delay.
struct WriteOp {
  const char* name;
  std::uint32_t attempts;
  std::uint64_t base_ms;
};

inline constexpr WriteOp kQueueForceRecoverAllUploading{"queue.force_recover_all_uploading", 5, 25};
inline constexpr WriteOp kFolderBatchSaveFolderToCache{"folder_batch.save_folder_to_cache", 5, 25};
inline constexpr WriteOp kFolderBatchInsertTargetFoldersBatch{
    "folder_batch.insert_target_folders_batch", 5, 25};
inline constexpr WriteOp kTargetMidiasSyncPhotos{"target_midias.sync_photos", 5, 25};
inline constexpr WriteOp kTargetMidiasSyncVideos{"target_midias.sync_videos", 5, 25};
inline constexpr WriteOp kTargetMidiasInsertTargetMidiasBatch{
    "target_midias.insert_target_midias_batch", 5, 25};
inline constexpr WriteOp kLogsAddLog{"logs.add_log", 5, 25};
inline constexpr WriteOp kNotificationsCreateNotification{"notifications.create_notification", 5,
                                                          25};
inline constexpr WriteOp kFolderBatchSaveFoldersFromApi{"folder_batch.save_folders_from_api", 5,
                                                        25};
inline constexpr WriteOp kPreparingUploadsUpdateUploadsByIds{
    "preparing_uploads.update_uploads_by_ids", 5, 25};
inline constexpr WriteOp kPreparingUploadsRecordFolderGroupFailure{
    "preparing_uploads.record_folder_group_failure", 5, 25};
// Status writes whose new status is "uploading".
inline constexpr WriteOp kQueueUpdateStatusProgress{"queue.update_status.progress", 5, 25};
// Status writes with any other new status.
inline constexpr WriteOp kQueueUpdateStatusTerminal{"queue.update_status.terminal", 9, 75};
inline constexpr WriteOp kQueueMarkUploadCompleted{"queue.mark_upload_completed", 5, 25};
inline constexpr WriteOp kQueueRequeueFailedUploadsByTarget{
    "queue.requeue_failed_uploads_by_target", 5, 25};
inline constexpr WriteOp kQueueCancelPendingUploadsForTarget{
    "queue.cancel_pending_uploads_for_target", 5, 25};
inline constexpr WriteOp kClaimPendingUploadsBatch{"claim_pending_uploads_batch", 5, 25};
inline constexpr WriteOp kQueueReturnClaimedUploads{"queue.return_claimed_uploads", 5, 25};
inline constexpr WriteOp kQueueMarkRegistrationSent{"queue.mark_registration_sent", 5, 25};
inline constexpr WriteOp kQueueRecordMultipart{"queue.record_multipart", 5, 25};
inline constexpr WriteOp kQueueRecordRegistered{"queue.record_registered", 5, 25};
inline constexpr WriteOp kManualUploadPersistChunk{"manual_upload.persist_chunk", 5, 25};
inline constexpr WriteOp kQueueRecoverStalledUploads{"queue.recover_stalled_uploads", 5, 25};
inline constexpr WriteOp kQueueReturnOrphanedUploads{"queue.return_orphaned_uploads", 5, 25};
inline constexpr WriteOp kUploadSessionsRecordUploadMetric{"upload_sessions.record_upload_metric",
                                                           5, 25};

// True when a failed write should run again: busy, locked or pool time-out, never disk-full.
bool is_retryable_write_error(std::string_view error);

// Wait after attempt index n (0-based): base * 2^n + (n * 17) mod 31, saturating.
std::uint64_t write_retry_delay_ms(std::uint64_t base_ms, std::uint32_t n);

// Logs the SQL failure (WARN when transient, else ERROR) and returns "<context>: <error text>".
std::string handle_sql_error(SqlError error, std::string_view context,
                             std::optional<nlohmann::json> metadata = std::nullopt);

namespace detail {
void log_write_retry_success(std::string_view context, std::uint32_t attempts);
void log_write_retry_wait(std::string_view context, std::uint32_t attempt,
                          std::uint32_t max_attempts, std::uint64_t delay_ms,
                          const std::string& error);
std::string write_retry_exhausted(std::string_view context, std::uint32_t max_attempts);
std::chrono::milliseconds to_sleep_duration(std::uint64_t delay_ms);

template <typename R>
struct is_text_expected : std::false_type {};
template <typename T>
struct is_text_expected<std::expected<T, std::string>> : std::true_type {};
}  // namespace detail

// Runs `op` (which returns std::expected<T, std::string>) until it succeeds, fails with an error
// that is not retryable, or `max_attempts` runs are used; the last run's own error is returned.
// Blocks the calling thread for the waits through `sleep`.
template <typename Op>
auto with_write_retry_config(std::string_view context, std::uint32_t max_attempts,
                             std::uint64_t base_delay_ms, Op&& op,
                             const runtime::SleepFn& sleep = runtime::sleep_plain)
    -> std::invoke_result_t<Op&> {
  using Result = std::invoke_result_t<Op&>;
  static_assert(detail::is_text_expected<Result>::value,
                "the write must return std::expected<T, std::string>");
  for (std::uint32_t n = 0; n < max_attempts; ++n) {
    Result result = op();
    if (result) {
      if (n > 0) detail::log_write_retry_success(context, n + 1);
      return result;
    }
    if (!is_retryable_write_error(result.error()) || n + 1 >= max_attempts) return result;
    const auto delay = write_retry_delay_ms(base_delay_ms, n);
    detail::log_write_retry_wait(context, n + 1, max_attempts, delay, result.error());
    sleep(detail::to_sleep_duration(delay));
  }
  return Result(std::unexpect, detail::write_retry_exhausted(context, max_attempts));
}

template <typename Op>
auto with_write_retry_config(const WriteOp& write, Op&& op,
                             const runtime::SleepFn& sleep = runtime::sleep_plain)
    -> std::invoke_result_t<Op&> {
  return with_write_retry_config(write.name, write.attempts, write.base_ms, std::forward<Op>(op),
                                 sleep);
}

}  // namespace tovrel::database
