/*
 * Runs the queue commands against the user's database. Most of them build a QueueDb from the
 * current pool through queue_db(), stop with its Internal error if there is none, and turn the
 * repository's text errors into Database errors. The requeue by target and the upload counts call
 * free functions of the database layer instead. Clearing finished rows is the one command that
 * repeats itself here, when the database is locked or busy.
 */
#include "interface/upload/queue.hpp"

#include <chrono>
#include <utility>

#include "database/connection.hpp"
#include "database/metrics.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "interface/upload/database_error.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::upload {
namespace {

using database::repositories::queue::QueueDb;
using shared::AppError;

constexpr std::string_view kTarget = "app::interface::upload::queue";

// The queue repository on the current pool; Internal with the pool's text before login.
std::expected<QueueDb, AppError> queue_db() {
  // Asked for on each command rather than kept, so no command works on a pool remembered from an
  // earlier one.
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(AppError::internal(pool.error()));
  return QueueDb(std::move(*pool));
}

}  // namespace

std::expected<void, AppError> add_queue_item(const QueueItem& item) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->add_item(item));
}

std::expected<std::uint64_t, AppError> add_queue_items_batch(const std::vector<QueueItem>& items) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  auto processed = db->add_items_batch(items);
  // as_database keeps the value's type, so here the error is wrapped by hand and the count cast
  // separately. A failure of the whole batch ends here; refused single items do not.
  if (!processed) return std::unexpected(AppError::database(std::move(processed.error())));
  return static_cast<std::uint64_t>(*processed);
}

std::expected<std::vector<QueueItem>, AppError> get_queue_items(const QueueItemsQuery& query) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // Returned without as_database, so the error keeps the kind the repository gave it.
  return db->get_items(query);
}

std::expected<void, AppError> retry_queue_item(const std::string& id) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // Measures the file again before the row is queued anew, and like get_items hands on the
  // repository's own error kind.
  return db->update_file_size_and_reset(id);
}

std::expected<void, AppError> delete_queue_item(const std::string& id) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->delete_item(id));
}

std::expected<void, AppError> update_queue_item_status(const std::string& id,
                                                       const std::string& status,
                                                       std::int64_t progress,
                                                       std::optional<std::string> error) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->update_status(id, status, progress, std::move(error)));
}

std::expected<std::uint64_t, AppError> retry_failed_uploads_by_target(
    const std::optional<std::string>& target_id, std::optional<std::int32_t> max_retries) {
  // Does not pass through queue_db(), so a missing database is not answered as Internal here. The
  // limit falls back only when absent: an explicit 0 is passed on as 0.
  return as_database(database::repositories::queue::requeue_failed_uploads_by_target(
      target_id, max_retries.value_or(kDefaultMaxRetries)));
}

std::expected<std::uint64_t, AppError> clear_target_queue(const std::string& target_id) {
  // Logged before the pool is fetched, so the request leaves a trace even when there is no
  // database to clear.
  telemetry::warn(kTarget, "Limpando TODOS os itens do target", {{"target_id", target_id}});
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->clear_all_items(target_id));
}

std::expected<std::uint64_t, AppError> clear_pending_items(const std::string& target_id) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->clear_pending_items(target_id));
}

std::expected<std::uint64_t, AppError> clear_done_queue_items() {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // Not tied to a target, unlike the clears around it.
  return as_database(db->clear_done());
}

std::expected<std::uint64_t, AppError> clear_completed_and_failed(const std::string& target_id,
                                                                  const runtime::SleepFn& sleep) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  // Every chunk committed counts in the answer, those of a failed attempt too: the retry finds
  // them gone.
  std::uint64_t committed = 0;
  // The loop has no condition of its own; it ends through one of three returns: success, an error
  // other than a lock, or the last attempt used up.
  for (int attempt = 0;; ++attempt) {
    auto deleted = db->clear_completed_and_failed(target_id, &committed);
    if (deleted) {
      if (attempt > 0) {
        telemetry::warn(kTarget, "Operação bem-sucedida após retry",
                        {{"attempt", attempt + 1}, {"target_id", target_id}});
      }
      // The sum over all attempts: if the first commits 200 rows before meeting the lock and the
      // second deletes 50 more, the answer is 250.
      return committed;
    }
    const std::string& error = deleted.error();
    // The repository reports plain text, so a passing lock is told apart by its wording. Any other
    // error ends the command at once; chunks already committed stay deleted, though the error does
    // not say how many.
    if (!shared::contains(error, "database is locked") && !shared::contains(error, "busy")) {
      return std::unexpected(AppError::database("Erro ao limpar queue: " + error));
    }
    // Tested before the pause, so nobody waits after the last attempt. `attempt` counts from 0, so
    // the fifth try is 4. The message spells out the 5, which has to follow kClearFinishedAttempts
    // if that changes.
    if (attempt == kClearFinishedAttempts - 1) {
      return std::unexpected(
          AppError::database("Erro ao limpar queue após 5 tentativas: database is locked"));
    }
    // Doubles with each attempt: 50 << 0 is 50 ms and 50 << 3 is 400 ms. Attempt 4 has already
    // returned, so the pauses add up to 750 ms at most.
    const std::chrono::milliseconds delay(50 << attempt);
    telemetry::warn(kTarget, "Database locked - tentando novamente...",
                    {{"attempt", attempt + 1},
                     {"max_retries", kClearFinishedAttempts},
                     {"delay_ms", static_cast<std::int64_t>(delay.count())},
                     {"target_id", target_id}});
    // Waits through the caller's function, which lets a caller replace the real pause.
    sleep(delay);
  }
}

std::expected<QueueStats, AppError> get_queue_stats(const std::optional<std::string>& target_id) {
  auto db = queue_db();
  if (!db) return std::unexpected(std::move(db.error()));
  return as_database(db->get_stats(target_id));
}

std::expected<nlohmann::json, AppError> get_upload_stats() {
  // Needs no QueueDb, so a failure of any kind comes back as a Database error with the prefix
  // below.
  auto stats = database::collect_upload_stats();
  if (!stats) {
    return std::unexpected(AppError::database("Erro ao coletar estatísticas: " + stats.error()));
  }
  // A plain json object keeps its keys sorted: {"failed", "successful", "total"}.
  const auto counts = [](const database::UploadTypeStats& s) {
    return nlohmann::json{{"total", s.total}, {"successful", s.successful}, {"failed", s.failed}};
  };
  // Both origins are built by the same lambda, so their objects have the same three keys.
  return nlohmann::json{{"manual", counts(stats->manual)}, {"sync", counts(stats->sync)}};
}

}  // namespace tovrel::interface::upload
