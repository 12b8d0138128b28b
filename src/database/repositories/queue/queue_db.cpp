/*
 * Reads and writes the `uploads` table for the queue: listing, inserting, status changes,
 * re-measuring files, deleting and counting. Status changes go through write_status, which adds a
 * guard to the WHERE clause and retries, while the bulk clears share delete_in_chunks. Paths that
 * cancel or delete rows collect their open multipart uploads first and release them after the
 * write. Paths that insert or reset pending rows signal the listeners after the write, except
 * add_manual_item, which works on its caller's connection.
 */
#include "database/repositories/queue/queue_db.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "shared/error_helpers.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::queue {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::queue::queue_db";

// Also handed to write_grouped by write_status, so a failed checkout there gives the same log line
// and message as checkout_logged.
std::string checkout_failure(const std::string& cause) {
  telemetry::error(kTarget, "[Database] - deu erro ao pegar conexão: " + cause);
  return "Erro ao obter conexão: " + cause;
}

// Ends in a comma because get_items appends the second sort key right after it. A status not
// listed gets rank 6 and sorts last.
constexpr std::string_view kStatusRankOrder =
    " ORDER BY CASE u.status WHEN 'pending' THEN 0 WHEN 'uploading' THEN 1 WHEN 'retrying' THEN 2 "
    "WHEN 'failed' THEN 3 WHEN 'cancelled' THEN 4 WHEN 'done' THEN 5 ELSE 6 END, ";

// The first 14 placeholders take common_columns in its order; error, discovered_at,
// upload_started_at and uploaded_at follow, as add_item appends them.
constexpr std::string_view kInsertItem =
    "INSERT INTO uploads (id, target_id, folder_id, folder_name, file_name, file_path, file_size, "
    "file_mime, file_extension, media_type, checksum, status, progress, retries, error, "
    "discovered_at, upload_started_at, uploaded_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

// Takes the 14 common columns and then discovered_at. With OR IGNORE, a row that breaks a
// uniqueness or NOT NULL constraint is skipped with 0 changes instead of failing the whole batch.
constexpr std::string_view kInsertItemOrIgnore =
    "INSERT OR IGNORE INTO uploads (id, target_id, folder_id, folder_name, file_name, file_path, "
    "file_size, file_mime, file_extension, media_type, checksum, status, progress, retries, "
    "discovered_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)";

// Here file_id stands third and file_ctime_ns last, so common_columns does not fit and
// add_manual_item lists its 20 values by hand.
constexpr std::string_view kInsertManualItem =
    "INSERT INTO uploads (\n          id, target_id, file_id, folder_id, folder_name,\n"
    "          file_name, file_path, file_size, file_mime, file_extension,\n"
    "          media_type, checksum, status, progress, retries, error,\n"
    "          discovered_at, upload_started_at, uploaded_at,\n          created_at, updated_at,\n"
    "          file_ctime_ns\n"
    "      ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, "
    "CURRENT_TIMESTAMP, ?)";

// The WHERE clause has to stay at the end, as write_status appends its guard to this text.
constexpr std::string_view kUpdateStatus =
    "UPDATE uploads SET status = ?, progress = ?, error = ?, retryable_error = ?, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?";

constexpr std::string_view kSelectStatus = "SELECT status FROM uploads WHERE id = ?";

// SQLite evaluates the right-hand sides against the old row, so the comparisons see the stored
// size although file_size is assigned too. IS is used because it also compares NULLs. An unknown
// stored ctime keeps the completed mark but not the parts: with size 100 and ctime NULL stored,
// measuring 100 and ctime 5 keeps checksum and multipart_completed and clears multipart_parts.
constexpr std::string_view kRecordMeasuredSize =
    "UPDATE uploads SET checksum = CASE WHEN file_size IS ?2 THEN checksum ELSE NULL END, "
    "multipart_completed = CASE WHEN file_size IS ?2 AND (file_ctime_ns IS NULL OR "
    "file_ctime_ns IS ?3) THEN multipart_completed ELSE 0 END, "
    "multipart_parts = CASE WHEN file_size IS ?2 AND file_ctime_ns IS ?3 "
    "THEN multipart_parts END, "
    "file_size = ?2, file_ctime_ns = ?3, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 AND status = 'failed'";

// The target's finished rows: sent, failed, and cancelled (cleared with the failures).
constexpr std::string_view kFinished =
    "target_id = ? AND status IN ('done', 'failed', 'cancelled')";

constexpr std::string_view kSelectFile = "SELECT file_path, file_size FROM uploads WHERE id = ?";

// A file of another size than stored loses its checksum, as at intake, and any object assembled
// from it. A finished upload sent again starts afresh: its stored name and registration mark
// belong to the media it already registered; an unfinished one keeps them, so that a
// registration of it that may have landed is still looked for.
constexpr std::string_view kResetMeasured =
    "UPDATE uploads SET status = 'pending', retries = 0, progress = 0, file_size = ?1, "
    "file_ctime_ns = ?3, "
    "checksum = CASE WHEN file_size IS ?1 THEN checksum ELSE NULL END, error = NULL, "
    "retryable_error = 1, updated_at = CURRENT_TIMESTAMP, "
    "storage_name = CASE WHEN status = 'done' THEN NULL ELSE storage_name END, "
    "multipart_key = CASE WHEN status = 'done' THEN NULL ELSE multipart_key END, "
    "multipart_upload_id = CASE WHEN status = 'done' THEN NULL ELSE multipart_upload_id END, "
    "multipart_completed = CASE WHEN status = 'done' OR file_size IS NOT ?1 OR "
    "(file_ctime_ns IS NOT NULL AND file_ctime_ns IS NOT ?3) THEN 0 ELSE multipart_completed END, "
    "multipart_parts = CASE WHEN status <> 'done' AND file_size IS ?1 AND file_ctime_ns IS ?3 "
    "THEN multipart_parts END, "
    "registration_sent = CASE WHEN status = 'done' THEN 0 ELSE registration_sent END WHERE id = ?2";

// SUM over no rows is NULL in SQL, so COALESCE turns an empty queue into zeros. 'preparing' counts
// as pending, 'retrying' as uploading and 'cancelled' as failed; a status outside these groups
// shows up in the total alone.
constexpr std::string_view kStats =
    "SELECT COALESCE(COUNT(*), 0) as total, "
    "COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN 1 ELSE 0 END), 0) as pending, "
    "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0) as "
    "uploading, "
    "COALESCE(SUM(CASE WHEN status = 'done' THEN 1 ELSE 0 END), 0) as done, "
    "COALESCE(SUM(CASE WHEN status IN ('failed', 'cancelled') THEN 1 ELSE 0 END), 0) as failed, "
    "COALESCE(SUM(file_size), 0) as total_size FROM uploads";

// The row as read before the file is measured; the size serves to notice and log a change.
struct StoredFile {
  std::string path;
  std::int64_t size = 0;
};

// A column name cannot be bound as a parameter and goes into the SQL text, so the caller's value
// is only compared with known names and never copied. An absent or unknown name sorts by
// discovered_at.
std::string_view order_column(const std::optional<std::string>& order_by) {
  if (order_by == "progress") return "u.progress";
  if (order_by == "file_name") return "u.file_name";
  if (order_by == "file_size") return "u.file_size";
  return "u.discovered_at";
}

// The order is positional and must match the first 14 columns of both kInsertItem and
// kInsertItemOrIgnore; a new column has to be added in all three places.
Params common_columns(const QueueItem& item) {
  return {item.id,        item.target_id, item.folder_id, item.folder_name,    item.file_name,
          item.file_path, item.file_size, item.file_mime, item.file_extension, item.media_type,
          item.checksum,  item.status,    item.progress,  item.retries};
}

}  // namespace

nlohmann::ordered_json QueueStats::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = total;
  out["pending"] = pending;
  out["uploading"] = uploading;
  out["done"] = done;
  out["failed"] = failed;
  out["total_size"] = total_size;
  return out;
}

// False only for 'failed' with an error text that is_non_retryable_error recognises. A failure
// without a text, and a write of another status, count as retryable.
bool is_retryable_status_write(std::string_view status, const std::optional<std::string>& error) {
  return !(status == "failed" && error && shared::is_non_retryable_error(*error));
}

// Keeps the address of `fs`, so the file system object has to outlive this one.
QueueDb::QueueDb(PoolHandle pool, runtime::SleepFn sleep, const platform::FileSystem& fs)
    : pool_(std::move(pool)), sleep_(std::move(sleep)), fs_(&fs) {}

// Builds the SQL text and its parameters side by side: each filter adds its placeholder and its
// value in the same step, because the plain ? marks bind by position.
std::expected<std::vector<QueueItem>, shared::AppError> QueueDb::get_items(
    const QueueItemsQuery& query) const {
  std::string sql(kQueueItemSelect);
  // A condition that is true for each row lets the optional filters all begin with AND, whichever
  // of them are present.
  sql += " WHERE 1=1";
  Params params;
  if (query.target_id) {
    sql += " AND u.target_id = ?";
    params.emplace_back(*query.target_id);
  }
  if (query.status) {
    const std::string_view status = *query.status;
    if (status.find(',') == std::string_view::npos) {
      sql += " AND u.status = ?";
      params.emplace_back(status);
    } else {
      // Remembers how many values came before the status list, so that the placeholder count below
      // covers the statuses alone. With a target set, first is 1; "pending, done" brings the size
      // to 3, which gives 2 placeholders.
      const std::size_t first = params.size();
      for (std::size_t start = 0;;) {
        const std::size_t comma = status.find(',', start);
        // For the last piece comma is npos, and substr cuts the oversized length down to the rest
        // of the text. Trimming lets the list have blanks after its commas.
        params.emplace_back(shared::trim_whitespace(status.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      sql += " AND u.status IN (" + sql_placeholders(params.size() - first) + ")";
    }
  }
  if (query.search) {
    sql += " AND u.file_name LIKE ?";
    params.emplace_back("%" + *query.search + "%");
  }
  sql += kStatusRankOrder;
  sql += order_column(query.order_by);
  // Only the exact text "DESC" reverses the second key; the status rank before it stays ascending
  // either way.
  sql += query.order_dir == "DESC" ? " DESC" : " ASC";
  sql += " LIMIT ? OFFSET ?";
  // Limit and offset are the last placeholders in the text, so they are added after the filter
  // values. A query that sets neither gets the first 100 rows.
  params.emplace_back(query.limit.value_or(100));
  params.emplace_back(query.offset.value_or(0));

  auto conn = checkout_logged();
  if (!conn) return std::unexpected(shared::AppError::database(conn.error()));
  auto rows = collect_rows<QueueItem>(**conn, sql, params, read_queue_item);
  if (rows) return std::move(*rows);
  // Taken before the switch because all three stages put it in their message.
  const std::string cause = rows.error().error.text();
  switch (rows.error().stage) {
    case ListStage::Prepare:
      telemetry::error(kTarget, "[Database] - deu erro ao preparar query SELECT de uploads",
                       {telemetry::error_field("error", cause)});
      return std::unexpected(shared::AppError::database("Erro ao preparar query: " + cause));
    case ListStage::Run:
      telemetry::error(kTarget, "[Database] - deu erro ao executar query: " + cause);
      return std::unexpected(shared::AppError::database("Erro ao query items: " + cause));
    // Leaves the switch for the shared ending below, which reports a failure while reading the
    // rows.
    case ListStage::Collect: break;
  }
  telemetry::error(kTarget, "[Database] - deu erro ao coletar resultados: " + cause);
  return std::unexpected(shared::AppError::database("Erro ao coletar items: " + cause));
}

// Inserts one row with the status and timestamps the item carries; a constraint conflict is an
// error here, unlike in add_items_batch.
std::expected<void, std::string> QueueDb::add_item(const QueueItem& item) const {
  auto conn = pool_->get();
  if (!conn) {
    // A checkout failure that is_transient_db_error classes as passing is logged as a warning,
    // others as an error; the caller gets the same message in both cases.
    if (shared::is_transient_db_error(conn.error())) {
      telemetry::warn(kTarget,
                      "[Database] - conexão indisponível temporariamente (QueueDb::add_item)",
                      {telemetry::error_field("error", conn.error())});
    } else {
      telemetry::error(kTarget,
                       "[Database] - deu erro ao pegar conexão do banco (QueueDb::add_item)",
                       {telemetry::error_field("error", conn.error())});
    }
    return std::unexpected("Erro ao obter conexão: " + conn.error());
  }
  Params params = common_columns(item);
  // These four follow the order of the columns after retries in kInsertItem.
  params.emplace_back(item.error);
  params.emplace_back(item.discovered_at);
  params.emplace_back(item.upload_started_at);
  params.emplace_back(item.uploaded_at);
  if (auto done = (*conn)->execute(kInsertItem, params); !done) {
    telemetry::error(kTarget, "[Database] - deu erro ao inserir item na fila",
                     {telemetry::error_field("error", done.error().text()), {"item_id", item.id}});
    return std::unexpected("Erro ao inserir item: " + done.error().text());
  }
  // Sent after the insert succeeded, so a listener that looks at once can find the row. Items
  // stored with another status wake nobody.
  if (item.status == "pending") signal_pending_rows();
  return {};
}

// Runs all inserts through one prepared statement inside one transaction. A failing item returns
// before the commit, so the batch is not committed in part. The count answered is the size of the
// input, ignored rows included: five items of which one has an existing id still answer 5.
std::expected<std::size_t, std::string> QueueDb::add_items_batch(
    std::span<const QueueItem> items) const {
  auto conn = pool_->get();
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  auto tx = (*conn)->transaction();
  if (!tx) return std::unexpected("Erro ao iniciar transação: " + tx.error().text());
  auto stmt = (*conn)->prepare(kInsertItemOrIgnore);
  const auto insert_failed = [](const SqlError& e) {
    telemetry::error(kTarget, "[Database] - deu erro ao inserir item em batch",
                     {telemetry::error_field("error", e.text())});
    return std::unexpected("Erro ao inserir item: " + e.text());
  };
  if (!stmt) return insert_failed(stmt.error());
  for (const QueueItem& item : items) {
    Params params = common_columns(item);
    params.emplace_back(item.discovered_at);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before bind_all; on the first pass it changes nothing.
    stmt->reset();
    if (auto bound = stmt->bind_all(params); !bound) return insert_failed(bound.error());
    auto changed = stmt->execute();
    if (!changed) return insert_failed(changed.error());
    // No change without an error means that OR IGNORE skipped the row; the batch goes on and the
    // log is the only trace.
    if (*changed == 0) {
      telemetry::warn(kTarget,
                      "[Database] - item ignorado no batch (id existente ou valor inválido)",
                      {{"item_id", item.id}});
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("Erro ao commitar: " + committed.error().text());
  }
  // Follows the commit, because listeners may read through another connection that cannot see
  // uncommitted rows. signal_pending_rows only asks whether the count is zero, so rows that were
  // ignored may be counted in.
  signal_pending_rows(static_cast<std::size_t>(std::ranges::count_if(
      items, [](const QueueItem& item) { return item.status == "pending"; })));
  return items.size();
}

// Inserts on the connection it is given, so the row can be part of a transaction the caller has
// open. It sends no pending signal, since the row may not be committed yet when it returns.
std::expected<void, std::string> QueueDb::add_manual_item(Connection& conn,
                                                          const ManualUploadRow& row) {
  // Follows the column order of kInsertManualItem. A manual row starts as pending with no
  // progress, no retries, no error and no upload times, whatever the caller knows.
  const Params params{row.id,
                      row.target_id,
                      row.file_id,
                      row.folder_id,
                      row.folder_name,
                      row.file_name,
                      row.file_path,
                      row.file_size,
                      row.file_mime,
                      row.file_extension,
                      row.media_type,
                      row.checksum,
                      "pending",
                      0,
                      0,
                      nullptr,
                      row.discovered_at,
                      nullptr,
                      nullptr,
                      row.file_ctime_ns};
  if (auto done = conn.execute(kInsertManualItem, params); !done) {
    telemetry::error(kTarget, "[Database] - deu erro ao inserir item de upload manual",
                     {telemetry::error_field("error", done.error().text()), {"item_id", row.id}});
    return std::unexpected("Erro ao inserir upload manual: " + done.error().text());
  }
  return {};
}

// Answers the number of rows changed, so a guard that did not match shows as 0 and not as an
// error. The public update methods choose the guard and the retryable flag and turn that number
// into their own answer.
std::expected<std::int64_t, std::string> QueueDb::write_status(
    std::string_view id, std::string_view status, std::int64_t progress,
    const std::optional<std::string>& error, bool retryable, Guard guard) const {
  // Progress writes and the other status writes have separate retry settings.
  const WriteOp& op =
      guard == Guard::Uploading ? kQueueUpdateStatusProgress : kQueueUpdateStatusTerminal;
  std::string sql(kUpdateStatus);
  // A late progress write must not bring back a row that has meanwhile been finished, failed or
  // cancelled.
  if (guard == Guard::Uploading) sql += " AND status = 'uploading'";
  if (guard == Guard::NotCancelled) sql += " AND status <> 'cancelled'";
  // The id comes last, matching the WHERE clause; the guards appended above are literals and bind
  // nothing.
  const Params params{status, progress, error, retryable ? 1 : 0, id};
  // A cancel ends the row: the upload it kept for a later attempt is given up.
  const bool cancels = status == "cancelled";
  // Lives outside the retried callback because the release happens after it. Each attempt that
  // reads assigns the list anew, so a retry does not add the same uploads twice.
  std::vector<OpenMultipart> ended;
  auto changed = with_write_retry_config(
      op,
      [&] {
        return write_grouped<std::int64_t>(
            *pool_,
            [&](Connection& conn) -> std::expected<std::int64_t, std::string> {
              if (cancels) {
                // Read on the same connection as the update and before it, so a failed read leaves
                // the status unchanged.
                auto open = open_multiparts_on(conn, "id = ?", {id});
                if (!open)
                  return std::unexpected("Erro ao atualizar status: " + open.error().text());
                ended = std::move(*open);
              }
              auto done = conn.execute(sql, params);
              if (!done) return std::unexpected("Erro ao atualizar status: " + done.error().text());
              return *done;
            },
            checkout_failure, "Erro ao atualizar status: ");
      },
      sleep_);
  // Reached once the retries have ended without success; the log level depends on whether the last
  // error was transient.
  if (!changed) {
    const telemetry::Level level = shared::is_transient_db_error(changed.error())
                                       ? telemetry::Level::Warn
                                       : telemetry::Level::Error;
    telemetry::log(level, kTarget, "[Database] - deu erro ao atualizar status",
                   {{"upload_id", id},
                    {"status", status},
                    {"progress", progress},
                    telemetry::error_field("error", changed.error())});
    return changed;
  }
  // Comes after the error return, so uploads of a cancel that failed are kept. For other statuses
  // the list is empty and nothing happens.
  release_open_multiparts(std::move(ended));
  // Expected when a progress report arrives after the row has left 'uploading', hence a debug line
  // and not an error.
  if (guard == Guard::Uploading && *changed == 0) {
    telemetry::debug(kTarget,
                     "[Database] update de progresso ignorado porque upload está em estado "
                     "terminal ou não existe",
                     {{"upload_id", id}, {"progress", progress}});
  }
  return changed;
}

// Success means that the statement ran, not that a row changed: a missing id and a refused
// progress write both return without error.
std::expected<void, std::string> QueueDb::update_status(std::string_view id,
                                                        std::string_view status,
                                                        std::int64_t progress,
                                                        std::optional<std::string> error) const {
  // Apart from 'uploading', a write through this method also replaces a 'cancelled' status;
  // update_status_unless_cancelled is the variant that respects it.
  const Guard guard = status == "uploading" ? Guard::Uploading : Guard::None;
  auto written =
      write_status(id, status, progress, error, is_retryable_status_write(status, error), guard);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Answers false when no row was changed: it was cancelled or is missing or, for an 'uploading'
// write, is in any state other than 'uploading'.
std::expected<bool, std::string> QueueDb::update_status_unless_cancelled(
    std::string_view id, std::string_view status, std::int64_t progress,
    std::optional<std::string> error, bool not_retryable) const {
  const Guard guard = status == "uploading" ? Guard::Uploading : Guard::NotCancelled;
  // The caller can rule out a retry but cannot force one: with not_retryable false, a 'failed'
  // write whose error text is classed as non-retryable is still stored as such.
  const bool retryable = !not_retryable && is_retryable_status_write(status, error);
  auto written = write_status(id, status, progress, error, retryable, guard);
  if (!written) return std::unexpected(std::move(written.error()));
  return *written > 0;
}

// Stores a fresh measurement without changing the status. Answers false when the row is missing or
// no longer 'failed', since the statement touches failed rows only. A missing ctime is stored as
// NULL.
std::expected<bool, std::string> QueueDb::record_measured_size(
    std::string_view id, std::int64_t size, std::optional<std::int64_t> ctime_ns) const {
  auto conn = checkout_logged();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto written = (*conn)->execute(kRecordMeasuredSize, {id, size, ctime_ns});
  if (!written)
    return std::unexpected("Erro ao atualizar tamanho do upload: " + written.error().text());
  return *written > 0;
}

// Puts a row back to 'pending' with the size and ctime its file has now. The steps are: read the
// stored path, measure the file, then reset the row under the write lock, leaving out rows held by
// a worker.
std::expected<void, shared::AppError> QueueDb::update_file_size_and_reset(
    std::string_view id) const {
  auto conn = checkout_logged();
  if (!conn) return std::unexpected(shared::AppError::database(conn.error()));
  auto stored = (*conn)->query_row<StoredFile>(
      kSelectFile, {id}, [](const Row& row) -> std::expected<StoredFile, SqlError> {
        StoredFile f;
        ColumnReader read(row);
        read(0, f.path)(1, f.size);
        if (read.error()) return std::unexpected(*read.error());
        return f;
      });
  if (!stored) {
    return std::unexpected(
        shared::AppError::not_found("Item não encontrado: " + stored.error().text()));
  }
  // Only a regular file has a size to send.
  const auto measured = fs_->stat(stored->path);
  if (!measured || !S_ISREG(measured->st_mode)) {
    return std::unexpected(shared::AppError::not_found("Arquivo não encontrado: " + stored->path));
  }
  const auto new_size = static_cast<std::int64_t>(measured->st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Two changes within
  // the same second can therefore still differ.
  const std::optional<std::int64_t> new_ctime =
      static_cast<std::int64_t>(measured->st_ctim.tv_sec) * 1'000'000'000 +
      measured->st_ctim.tv_nsec;

  const auto update_failed = [](const SqlError& e) {
    telemetry::error(kTarget, "[Database] - deu erro ao atualizar tamanho do arquivo: " + e.text());
    return std::unexpected(shared::AppError::database("Erro ao atualizar item: " + e.text()));
  };
  // The held ids are read under the write lock, as the claim holds its rows before it commits.
  auto tx = (*conn)->transaction(TxMode::Immediate);
  if (!tx) return update_failed(tx.error());
  held_uploads::Exclusion held = held_uploads::exclusion("id");
  // The order follows the numbers in kResetMeasured: ?1 size, ?2 id, ?3 ctime. kRecordMeasuredSize
  // numbers the same three differently, so the lists cannot be swapped. The values of the
  // exclusion come after them, as its text does.
  Params params{new_size, id, new_ctime};
  params.insert(params.end(), held.params.begin(), held.params.end());
  auto changed = (*conn)->execute(std::string(kResetMeasured) + held.sql, params);
  if (!changed) return update_failed(changed.error());
  if (auto done = tx->commit(); !done) return update_failed(done.error());
  // Sent after the commit; with 0 changed rows signal_pending_rows returns without calling a
  // listener.
  signal_pending_rows(static_cast<std::size_t>(*changed));
  // The row was read earlier, so 0 changes means it is held by a worker or was deleted since. Both
  // count as success, and the held case is logged.
  if (*changed == 0) {
    if (held_uploads::is_held(id)) {
      telemetry::info(kTarget, "[Database] - upload em andamento neste processo; fica com o worker",
                      {{"upload_id", id}});
    }
    return {};
  }
  // Only the log depends on this comparison; the statement made its own against the size stored at
  // the time of the update.
  if (new_size != stored->size) {
    telemetry::warn(kTarget, "Tamanho do arquivo mudou",
                    {{"old_size", stored->size}, {"new_size", new_size}});
  }
  return {};
}

// An id that matches no row deletes nothing and still succeeds. Going through
// delete_uploads_releasing hands on the row's open multipart upload.
std::expected<void, std::string> QueueDb::delete_item(std::string_view id) const {
  auto conn = checkout_logged();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto deleted = delete_uploads_releasing(**conn, "id = ?", {id});
  if (!deleted) {
    const std::string cause = deleted.error().text();
    telemetry::error(kTarget,
                     fmt::format("[Database] - deu erro ao deletar item id={}: {}", id, cause));
    return std::unexpected("Erro ao deletar item: " + cause);
  }
  return {};
}

// Deletes the matching rows in a series of transactions. On a failure the earlier chunks stay
// deleted but the result carries only the error, so a caller that needs the number passes
// `committed`. `failed` logs the cause and returns the message for the caller.
std::expected<std::uint64_t, std::string> QueueDb::delete_in_chunks(
    std::string_view where, const Params& params,
    const std::function<std::string(const std::string&)>& failed, std::uint64_t* committed) const {
  auto conn = checkout_logged();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Each chunk commits on its own; a writer waiting for the gate gets it before the next one.
  const std::string chunk =
      fmt::format("rowid IN (SELECT rowid FROM uploads WHERE {} LIMIT {})", where, kClearChunkRows);
  std::uint64_t total = 0;
  // A chunk that is not full shows that no matching rows are left. If kClearChunkRows were 500,
  // 1200 rows would go as 500, 500 and 200; exactly 1000 would need a third round that deletes 0.
  for (;;) {
    auto deleted = delete_uploads_releasing(**conn, chunk, params);
    if (!deleted) return std::unexpected(failed(deleted.error().text()));
    total += static_cast<std::uint64_t>(*deleted);
    // Added to and not set, so the caller initialises the counter; it moves after each commit and
    // is right even if the next chunk fails.
    if (committed) *committed += static_cast<std::uint64_t>(*deleted);
    if (*deleted < kClearChunkRows) return total;
  }
}

// Takes the target's rows in whatever status, those being uploaded included.
std::expected<std::uint64_t, std::string> QueueDb::clear_all_items(
    std::string_view target_id) const {
  return delete_in_chunks("target_id = ?", {target_id}, [](const std::string& cause) {
    telemetry::error(kTarget, "[Database] - deu erro ao limpar todos os itens: " + cause);
    return "Erro ao limpar target queue: " + cause;
  });
}

// Matches 'pending' exactly; rows in 'preparing' stay, although get_stats counts them in the same
// group.
std::expected<std::uint64_t, std::string> QueueDb::clear_pending_items(
    std::string_view target_id) const {
  return delete_in_chunks(
      "target_id = ? AND status = 'pending'", {target_id}, [](const std::string& cause) {
        telemetry::error(kTarget, "[Database] - deu erro ao limpar pendentes: " + cause);
        return "Erro ao limpar pendentes: " + cause;
      });
}

// Not limited to one target: finished rows of all targets go, which is why no parameter is bound.
std::expected<std::uint64_t, std::string> QueueDb::clear_done() const {
  return delete_in_chunks("status = 'done'", {}, [](const std::string& cause) {
    telemetry::error(kTarget, "[Database] - deu erro ao limpar uploads concluídos",
                     {telemetry::error_field("error", cause)});
    return "Erro ao limpar concluídos: " + cause;
  });
}

// Without a target the figures cover the whole table. An aggregate query without GROUP BY yields
// one row even when nothing matches, so an empty queue is not an error.
std::expected<QueueStats, std::string> QueueDb::get_stats(
    const std::optional<std::string>& target_id) const {
  auto conn = checkout_logged();
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::string sql(kStats);
  Params params;
  if (target_id) {
    sql += " WHERE target_id = ?";
    params.emplace_back(*target_id);
  }
  auto stats = (*conn)->query_row<QueueStats>(
      sql, params, [](const Row& row) -> std::expected<QueueStats, SqlError> {
        QueueStats out;
        ColumnReader read(row);
        // The indexes follow the column order of kStats, so both have to change together.
        read(0, out.total)(1, out.pending)(2, out.uploading)(3, out.done)(4, out.failed)(
            5, out.total_size);
        if (read.error()) return std::unexpected(*read.error());
        return out;
      });
  if (!stats) {
    const std::string cause = stats.error().text();
    telemetry::error(kTarget, "[Database] - deu erro ao calcular estatísticas: " + cause);
    return std::unexpected("Erro ao obter stats: " + cause);
  }
  return *stats;
}

// An id without a row gives an empty optional, kept apart from the error that a failed checkout or
// query gives.
std::expected<std::optional<std::string>, std::string> QueueDb::get_status(
    std::string_view id) const {
  auto conn = pool_->get();
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  auto status = (*conn)->query_optional<std::string>(
      kSelectStatus, {id}, [](const Row& row) { return row.get<std::string>(0); });
  if (!status) return std::unexpected("Erro ao buscar status do upload: " + status.error().text());
  return std::move(*status);
}

// Removes the target's done, failed and cancelled rows. `committed` tells the caller how many went
// before a failure, which matters when a lock stops the work halfway.
std::expected<std::uint64_t, std::string> QueueDb::clear_completed_and_failed(
    std::string_view target_id, std::uint64_t* committed) const {
  return delete_in_chunks(
      kFinished, {target_id},
      [](const std::string& cause) {
        // A passing lock is logged as a warning; the message returned is the same as for a lasting
        // error, so the caller has to classify the cause itself.
        if (shared::is_transient_db_error(cause)) {
          telemetry::warn(kTarget,
                          "[Database] - lock transiente ao limpar concluídos/falhados: " + cause);
        } else {
          telemetry::error(kTarget,
                           "[Database] - deu erro ao limpar concluídos/falhados: " + cause);
        }
        return "Erro ao limpar: " + cause;
      },
      committed);
}

// Logs a failed checkout and adds the message prefix, so callers pass the error on as it is and
// need not log it again. `for_write` selects the pool's separate checkout for writers.
std::expected<PooledConnection, std::string> QueueDb::checkout_logged(bool for_write) const {
  auto conn = for_write ? pool_->get_for_write() : pool_->get();
  if (conn) return std::move(*conn);
  return std::unexpected(checkout_failure(conn.error()));
}

}  // namespace tovrel::database::repositories::queue
