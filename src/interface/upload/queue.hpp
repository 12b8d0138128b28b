#pragma once
// The queue commands of single rows and of one target's rows: items added by the interface,
// listed, measured again, deleted and given a status; the per-target requeue and clears; the
// queue statistics and the upload counts by origin.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/queue/queue_db.hpp"
#include "runtime/sleep.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::upload {

using database::repositories::queue::QueueItem;
using database::repositories::queue::QueueItemsQuery;
using database::repositories::queue::QueueStats;

// Without a user database these answer Internal with the pool's text.
std::expected<void, shared::AppError> add_queue_item(const QueueItem& item);
// How many items were processed, those the table refused included (each one is warned about).
std::expected<std::uint64_t, shared::AppError> add_queue_items_batch(
    const std::vector<QueueItem>& items);
std::expected<std::vector<QueueItem>, shared::AppError> get_queue_items(
    const QueueItemsQuery& query);
std::expected<void, shared::AppError> retry_queue_item(const std::string& id);
std::expected<void, shared::AppError> delete_queue_item(const std::string& id);
std::expected<void, shared::AppError> update_queue_item_status(const std::string& id,
                                                               const std::string& status,
                                                               std::int64_t progress,
                                                               std::optional<std::string> error);

inline constexpr std::int32_t kDefaultMaxRetries = 5;

// Retryable failed rows below the retry limit (5 when absent) back to 'pending', of one target
// or of all; Database errors only.
std::expected<std::uint64_t, shared::AppError> retry_failed_uploads_by_target(
    const std::optional<std::string>& target_id, std::optional<std::int32_t> max_retries);
std::expected<std::uint64_t, shared::AppError> clear_target_queue(const std::string& target_id);
std::expected<std::uint64_t, shared::AppError> clear_pending_items(const std::string& target_id);
std::expected<std::uint64_t, shared::AppError> clear_done_queue_items();

inline constexpr int kClearFinishedAttempts = 5;

// Deletes the target's 'done', 'failed' and 'cancelled' rows; a locked or busy database is tried
// five times in all, `sleep` waiting 50, 100, 200 and 400 ms between the attempts.
std::expected<std::uint64_t, shared::AppError> clear_completed_and_failed(
    const std::string& target_id, const runtime::SleepFn& sleep = runtime::sleep_plain);

std::expected<QueueStats, shared::AppError> get_queue_stats(
    const std::optional<std::string>& target_id);
// {"manual": {"failed", "successful", "total"}, "sync": {...}}, keys sorted.
std::expected<nlohmann::json, shared::AppError> get_upload_stats();

}  // namespace tovrel::interface::upload
