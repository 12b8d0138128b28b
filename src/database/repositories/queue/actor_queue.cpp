/*
 * Carries an upload row through its queue states: inserted as 'pending', claimed as 'uploading',
 * then completed, returned, requeued or cancelled. A claim first completes the rows whose remote
 * id was stored without the completion being written, then takes the oldest pending ones and holds
 * their ids in memory. Registering stores the remote id before the completion raises counters and
 * fills the name cache table, so an interrupted completion can be finished by a later claim.
 * Cached names are invalidated and multipart uploads released only after the transaction concerned
 * has succeeded.
 */
#include "database/repositories/queue/actor_queue.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::queue {

namespace statements {

// The linked files row decides the media type and the name. The upload's own columns serve when
// that row is missing or its value is NULL.
const std::string_view kCompletionRead =
    "SELECT u.target_id, COALESCE(f.media_type, u.media_type), u.folder_id, "
    "COALESCE(f.file_name, u.file_name) FROM uploads u LEFT JOIN files f ON f.id = u.file_id "
    "WHERE u.id = ?";
// Matches by id alone, whatever the status, so zero changed rows means that the upload row no
// longer exists.
const std::string_view kCompletionUpload =
    "UPDATE uploads SET status = 'done', progress = 100, remote_id = ?, "
    "uploaded_at = CURRENT_TIMESTAMP WHERE id = ?";
// The retries are kept, not reset, so a row that goes on failing reaches the limit in the end.
// With a limit of 3, a row at retries 2 is requeued and one at 3 stays 'failed'. A NULL
// retryable_error does not match either.
const std::string_view kRequeueAll =
    "UPDATE uploads SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
    "WHERE status = 'failed' AND retries < ? AND retryable_error = 1";
const std::string_view kRequeueTarget =
    "UPDATE uploads SET status = 'pending', updated_at = CURRENT_TIMESTAMP "
    "WHERE status = 'failed' AND target_id = ? AND retries < ? AND retryable_error = 1";
// OR IGNORE turns a clash with a uniqueness rule into zero changed rows instead of an error, so a
// name already in the table does not fail the completion.
const std::string_view kCompletionMidia =
    "INSERT OR IGNORE INTO target_midias (target_id, remote_id, file_name, folder_id, media_type, "
    "synced_at) VALUES (?, ?, ?, ?, ?, datetime('now'))";

// The exclusion is pasted in as SQL right after the status test, so its parameters must be bound
// before the one for LIMIT. The column order is the contract with read_pending, which reads by
// position. Sorting by updated_at sends a returned or requeued row behind those that have waited
// longer, since both writes refresh that time.
std::string claim_select(std::string_view exclusion) {
  return fmt::format(
      "SELECT u.id, u.target_id, t.type, u.file_id, u.file_path, u.file_name, u.file_size, "
      "u.folder_id, u.media_type, u.file_mime, u.retries, u.checksum, u.file_extension, "
      "u.discovered_at, u.monitoring_id, u.storage_name, u.multipart_key, u.multipart_upload_id, "
      "u.multipart_completed, u.registration_sent, u.file_ctime_ns, u.replace_existing, u.multipart_parts FROM uploads u "
      "LEFT JOIN targets t ON u.target_id = t.id "
      "WHERE u.status = 'pending'{} ORDER BY u.updated_at ASC, u.created_at ASC LIMIT ?",
      exclusion);
}

// Takes one (id, storage name) pair for each row; column1 and column2 are the names SQLite gives
// to the columns of VALUES. COALESCE keeps a storage name the row already has, so the proposed one
// counts only the first time. Repeating the 'pending' test keeps the update from touching a row in
// any other state. The row count must not be zero, as an empty VALUES list is not valid SQL.
std::string claim_update(std::size_t rows) {
  std::string pairs;
  // A pair takes 6 characters and its separator 2, so 8 for each row is enough: two rows give "(?,
  // ?), (?, ?)", 14 of the 16 reserved.
  pairs.reserve(rows * 8);
  for (std::size_t i = 0; i < rows; ++i) pairs += i == 0 ? "(?, ?)" : ", (?, ?)";
  return fmt::format(
      "UPDATE uploads SET status = 'uploading', progress = 0, retries = retries + 1, "
      "updated_at = CURRENT_TIMESTAMP, upload_started_at = CURRENT_TIMESTAMP, "
      "storage_name = COALESCE(uploads.storage_name, picked.column2) "
      "FROM (VALUES {}) AS picked WHERE uploads.status = 'pending' AND uploads.id = picked.column1",
      pairs);
}

// A column name cannot be a bound parameter, so it is formatted into the text. Only two fixed
// names are used, and the static strings are built once and then shared by reference.
const std::string& completion_metrics(bool video) {
  static const auto text = [](std::string_view column) {
    return fmt::format("UPDATE target_metrics SET {0} = {0} + 1 WHERE target_id = ?", column);
  };
  static const std::string photos = text("total_fotos");
  static const std::string videos = text("total_videos");
  return video ? videos : photos;
}

// Built like the metrics statement, but both the counter column and the remote id column depend on
// the media kind. They come from folder_kind_columns, so that mapping stays in one place.
const std::string& completion_folder(bool video) {
  static const auto text = [](std::string_view media_type) {
    const FolderKindColumns c = folder_kind_columns(media_type);
    return fmt::format("UPDATE target_folders SET {0} = {0} + 1 WHERE target_id = ? AND {1} = ?",
                       c.count, c.remote_id);
  };
  static const std::string photos = text("photo");
  static const std::string videos = text("video");
  return video ? videos : photos;
}

}  // namespace statements

namespace {

constexpr std::string_view kTarget = "app::database::repositories::queue::actor_queue";

constexpr std::string_view kQueueSize =
    "SELECT COUNT(*) FROM uploads WHERE status IN ('pending', 'retrying')";
// A registered row waiting for its completion to be written is no transfer.
constexpr std::string_view kUploadingCount =
    "SELECT COUNT(*) FROM uploads WHERE status = 'uploading' AND remote_id IS NULL";
// This pair of conditions marks an upload that was registered remotely but whose completion was
// not written. record_registered leaves a row in this state, and complete_recorded_on takes it
// out.
constexpr std::string_view kRecordedSelect =
    "SELECT id, remote_id FROM uploads WHERE status = 'uploading' AND remote_id IS NOT NULL";
// The cache's test: the exact name, or the name without its extension. A percent (?4) is set as
// the progress write sets it, so the transfer's last one costs no write of its own.
constexpr std::string_view kMarkRegistrationSent =
    "UPDATE uploads SET registration_sent = CASE WHEN registration_sent <> 0 THEN "
    "registration_sent WHEN EXISTS (SELECT 1 FROM target_midias m WHERE m.target_id = "
    "uploads.target_id AND m.folder_id = COALESCE(uploads.folder_id, 0) AND m.file_name IN (?2, "
    "?3)) THEN 2 ELSE 1 END, progress = COALESCE(?4, progress), "
    "error = CASE WHEN ?4 IS NULL THEN error END, "
    "retryable_error = CASE WHEN ?4 IS NULL THEN retryable_error ELSE 1 END, "
    "updated_at = CASE WHEN ?4 IS NULL THEN updated_at ELSE CURRENT_TIMESTAMP END "
    "WHERE id = ?1 AND status = 'uploading' RETURNING registration_sent";
// The completed flag and the part list belong to one multipart id, so storing a new id clears
// both. Parts kept from an earlier upload would otherwise be counted towards this one.
constexpr std::string_view kRecordMultipart =
    "UPDATE uploads SET multipart_key = ?2, multipart_upload_id = ?3, multipart_completed = 0, "
    "multipart_parts = NULL WHERE id = ?1";
// The part joins the list and the progress is written as the progress write writes it.
constexpr std::string_view kRecordMultipartPart =
    "UPDATE uploads SET multipart_parts = json_insert(COALESCE(multipart_parts, '[]'), '$[#]', "
    "json_object('etag', ?4, 'number', ?3, 'size', ?5)), progress = ?6, error = NULL, "
    "retryable_error = 1, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 AND status = 'uploading' AND multipart_upload_id IS ?2";
constexpr std::string_view kRecordMultipartCompleted =
    "UPDATE uploads SET multipart_completed = 1 WHERE id = ?1";
// Leaves the row in 'uploading', so the completion is still owed. A mark of 0 becomes 1, because a
// registered upload must have been sent, while a mark of 2 keeps its extra meaning.
constexpr std::string_view kRecordRegistered =
    "UPDATE uploads SET remote_id = ?2, registration_sent = CASE WHEN registration_sent = 0 THEN 1 "
    "ELSE registration_sent END WHERE id = ?1 AND status = 'uploading'";
// The retries are set to a given value instead of lowered by one, which lets the caller restore
// exactly what the row had before the claim. The storage name is not reset, so the next claim uses
// the same one.
constexpr std::string_view kReturnClaimed =
    "UPDATE uploads SET status = 'pending', progress = 0, retries = ?1, upload_started_at = NULL, "
    "updated_at = CURRENT_TIMESTAMP WHERE id = ?2 AND status = 'uploading'";
// A row that may still be sent (or was sent) keeps its upload; only a cancelled or deleted one
// does not.
constexpr std::string_view kStillWanted =
    "SELECT EXISTS(SELECT 1 FROM uploads WHERE id = ? AND status <> 'cancelled')";
// Uses the same four open statuses as kCancelOpen and kOpenOfTarget. The three must change
// together, or the list handed back, the rows cancelled and the multipart uploads released would
// no longer describe the same set.
constexpr std::string_view kListOpen =
    "SELECT file_name, file_size, file_path FROM uploads WHERE target_id = ? "
    "AND status IN ('pending', 'uploading', 'retrying', 'preparing')";
constexpr std::string_view kCancelOpen =
    "UPDATE uploads SET status = 'cancelled', error = ?, updated_at = CURRENT_TIMESTAMP "
    "WHERE target_id = ? AND status IN ('pending', 'uploading', 'retrying', 'preparing')";
constexpr std::string_view kOpenOfTarget =
    "target_id = ? AND status IN ('pending', 'uploading', 'retrying', 'preparing')";

// Numbered parameters let ?3, the file id, serve both the column and the two subqueries. Those
// copy the name and size the files row has at this moment, and give NULL when there is no such
// row.
constexpr std::string_view kInsertUpload =
    "INSERT INTO uploads (\n"
    "        id, target_id, file_id, file_path, file_name, file_size,\n"
    "        folder_id, media_type, file_mime, file_extension, checksum,\n"
    "        status, retries, discovered_at, monitoring_id, created_at,\n"
    "        file_row_name, file_row_size\n"
    "      ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', 0, ?12, ?13, "
    "CURRENT_TIMESTAMP, (SELECT file_name FROM files WHERE id = ?3), "
    "(SELECT file_size FROM files WHERE id = ?3))";

// A connection of the published pool; a failed checkout is logged as "ao obter conexão: ...".
std::expected<PooledConnection, std::string> checkout_plain_logged() {
  // A missing pool is returned without a log line; only a failed checkout from an existing pool is
  // logged.
  auto pool = get_pool();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->get();
  if (!conn) {
    telemetry::error(kTarget, "ao obter conexão: " + conn.error());
    return std::unexpected("Erro ao obter conexão: " + conn.error());
  }
  return std::move(*conn);
}

using PoolSource = std::function<std::expected<PoolHandle, std::string>()>;

// The indexes follow the SELECT list of claim_select, so a column added there in the middle shifts
// everything read here. The reader's error is tested once after the whole chain, before any value
// is converted.
std::expected<PendingUpload, SqlError> read_pending(const Row& row) {
  PendingUpload p;
  std::optional<std::string> target_type;
  ColumnReader read(row);
  read(0, p.id)(1, p.target_id)(2, target_type)(3, p.file_id)(4, p.file_path)(5, p.file_name)(
      6, p.file_size)(7, p.folder_id)(8, p.media_type)(9, p.file_mime)(10, p.retries)(
      11, p.checksum)(12, p.file_extension)(13, p.discovered_at)(14, p.monitoring_id)(
      15, p.storage_name)(16, p.multipart_key)(17, p.multipart_upload_id);
  // Both columns are integers in the table and are converted only after the error check. Any mark
  // other than 1 or 2 is taken as None.
  std::int64_t completed = 0;
  std::int64_t mark = 0;
  read(18, completed)(19, mark)(20, p.file_ctime_ns)(21, p.replace_existing)(22, p.multipart_parts);
  if (read.error()) return std::unexpected(*read.error());
  p.target_type = target_type.value_or("album");
  p.multipart_completed = completed != 0;
  p.registration_sent = mark == 2   ? RegistrationMark::KnownName
                        : mark == 1 ? RegistrationMark::Sent
                                    : RegistrationMark::None;
  return p;
}

// Values the completion reads once, before its transaction.
struct CompletionTarget {
  std::string target_id;
  std::string media_type;
  std::optional<std::int64_t> folder_id;
  std::string file_name;
};

std::expected<CompletionTarget, SqlError> read_completion_target(Connection& conn,
                                                                 std::string_view upload_id) {
  return conn.query_row<CompletionTarget>(
      statements::kCompletionRead, {upload_id},
      [](const Row& row) -> std::expected<CompletionTarget, SqlError> {
        CompletionTarget t;
        std::optional<std::string> media_type;
        ColumnReader r(row);
        r(0, t.target_id)(1, media_type)(2, t.folder_id)(3, t.file_name);
        if (r.error()) return std::unexpected(*r.error());
        // Reached when neither the files row nor the upload names a type; it then counts as a
        // photo, as in the other queries.
        t.media_type = media_type.value_or("photo");
        return t;
      });
}

// The completion's statements on `conn`, inside the caller's transaction.
std::expected<void, std::string> apply_completion(Connection& conn, std::string_view upload_id,
                                                  std::int64_t remote_id,
                                                  const CompletionTarget& c) {
  // Everything that is not exactly "video" is counted in the photo columns, while the cache row
  // further down still stores the real media type.
  const bool video = c.media_type == "video";
  // The context is built only for a failure: this runs inside the shared write transaction.
  const auto sql_failure = [&](SqlError error, std::string action) {
    const nlohmann::json context = {
        {"upload_id", upload_id},
        {"target_id", c.target_id},
        {"media_type", c.media_type},
        {"folder_id", c.folder_id ? nlohmann::json(*c.folder_id) : nlohmann::json(nullptr)},
        {"remote_id", remote_id}};
    return std::unexpected(handle_sql_error(std::move(error), action, context));
  };

  auto marked = conn.execute(statements::kCompletionUpload, {remote_id, upload_id});
  if (!marked) {
    return sql_failure(std::move(marked.error()),
                       fmt::format("marcar upload {} como concluído", upload_id));
  }
  // Stops before the counters are touched, so an upload deleted meanwhile does not raise totals it
  // has no row for.
  if (*marked == 0) {
    return std::unexpected(
        fmt::format("Upload {} não encontrado ao tentar marcar como concluído", upload_id));
  }

  auto counted = conn.execute(statements::completion_metrics(video), {c.target_id});
  if (!counted) {
    return sql_failure(std::move(counted.error()),
                       fmt::format("incrementar {} para target {}",
                                   video ? "total_videos" : "total_fotos", c.target_id));
  }
  // A missing metrics row is only logged. The counters are secondary, and failing here would undo
  // the 'done' status of an upload that did arrive.
  if (*counted == 0) {
    telemetry::info(kTarget,
                    "⚠️ [Database] - target_metrics não encontrado ao incrementar contador",
                    {{"upload_id", upload_id}, {"target_id", c.target_id}});
  }

  // An upload without a folder has no folder counter to raise. With a folder, a missing row is
  // again only logged, because the folder may have been deleted since the upload was queued.
  if (c.folder_id) {
    auto folder = conn.execute(statements::completion_folder(video), {c.target_id, *c.folder_id});
    if (!folder) {
      return sql_failure(
          std::move(folder.error()),
          fmt::format("incrementar {} para folder remoto {}",
                      video ? "quantidade_videos" : "quantidade_fotos", *c.folder_id));
    }
    if (*folder == 0) {
      telemetry::info(kTarget,
                      "[Database] - target_folders não encontrado ao incrementar contador (folder "
                      "pode ter sido deletado)",
                      {{"upload_id", upload_id}, {"folder_id", *c.folder_id}});
    }
  }

  // Only a positive id goes into the cache table: 42 is stored as 42, while 0 or a negative number
  // becomes NULL. The uploads row above keeps the number as given.
  const std::optional<std::int64_t> cached_remote_id =
      remote_id > 0 ? std::optional<std::int64_t>(remote_id) : std::nullopt;
  // No folder is written as folder 0. The lookup in kMarkRegistrationSent applies the same
  // default, so names without a folder are found again.
  auto cached = conn.execute(
      statements::kCompletionMidia,
      {c.target_id, cached_remote_id, c.file_name, c.folder_id.value_or(0), c.media_type});
  if (!cached) {
    return sql_failure(std::move(cached.error()),
                       fmt::format("registrar em target_midias para upload {}", upload_id));
  }
  return {};
}

// What one claim attempt committed: the selected rows, how many the update changed, and the
// targets whose recorded uploads were completed on the way. The last are kept apart because their
// cached names may be dropped only after the commit, outside the attempt.
struct Claimed {
  std::vector<PendingUpload> rows;
  std::int64_t changed = 0;
  std::vector<std::string> completed_targets;
};

// One attempt: completes recorded rows, selects pending ones, marks them 'uploading' and holds
// their ids, all in one transaction. The returned rows still carry the retries from before the
// update raised them, which return_claimed_uploads depends on.
std::expected<Claimed, std::string> claim_attempt(const PoolSource& source, std::size_t limit,
                                                  const StorageNamer& namer) {
  auto pool = source();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->get_for_write();
  if (!conn) {
    telemetry::error(
        kTarget,
        "[Database] - erro ao obter conexão para reservar uploads pendentes: " + conn.error());
    return std::unexpected("Erro ao obter conexão: " + conn.error());
  }
  // An immediate transaction takes the write lock before the first read. No other writer can then
  // change a pending row between the SELECT and the UPDATE that claims it.
  auto tx = (*conn)->transaction(TxMode::Immediate);
  if (!tx) return std::unexpected("Erro ao iniciar transação de claim: " + tx.error().text());
  std::vector<std::string> completed = complete_recorded_on(**conn);
  auto rows = query_pending_uploads(**conn, limit);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    // The commit is needed even when nothing is pending, because recorded uploads may have been
    // completed in this same transaction.
    if (auto done = tx->commit(); !done) {
      return std::unexpected("Erro ao finalizar transação de claim vazia: " + done.error().text());
    }
    return Claimed{{}, 0, std::move(completed)};
  }
  Params picked;
  picked.reserve(rows->size() * 2);
  for (PendingUpload& p : *rows) {
    picked.emplace_back(p.id);
    // The namer is asked only for rows without a stored name, so a retried upload keeps the name
    // of its first claim. Without a namer the pair carries NULL and the column stays as it is. The
    // name is also set on the row in memory, so the caller sees what was written.
    if (!p.storage_name && namer) p.storage_name = namer(p);
    picked.emplace_back(p.storage_name);
  }
  auto changed = (*conn)->execute(statements::claim_update(rows->size()), picked);
  if (!changed) {
    return std::unexpected("Erro ao marcar uploads como uploading: " + changed.error().text());
  }
  // Held before the commit, so that a recovery waiting for the write lock finds them held.
  std::vector<std::string> held_ids;
  held_ids.reserve(rows->size());
  for (const PendingUpload& p : *rows) held_ids.push_back(p.id);
  held_uploads::hold(held_ids);
  if (auto done = tx->commit(); !done) {
    // The claim did not take effect, so the holds are undone. Otherwise these ids would stay
    // excluded from the next attempt and from the recovery of recorded rows.
    for (const auto& id : held_ids) held_uploads::release(id);
    return std::unexpected("Erro ao commitar claim de uploads: " + done.error().text());
  }
  return Claimed{std::move(*rows), *changed, std::move(completed)};
}

std::expected<std::vector<PendingUpload>, std::string> claim_with(const PoolSource& source,
                                                                  std::size_t limit,
                                                                  const StorageNamer& namer,
                                                                  const runtime::SleepFn& sleep) {
  // A limit of zero returns without opening a transaction, so recorded uploads are not completed
  // by such a call either.
  if (limit == 0) return std::vector<PendingUpload>{};
  auto claimed = with_write_retry_config(
      kClaimPendingUploadsBatch, [&] { return claim_attempt(source, limit, namer); }, sleep);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // Runs before the empty check, since a claim that found nothing pending may still have completed
  // recorded uploads.
  forget_cached_names(claimed->completed_targets);
  std::vector<PendingUpload>& rows = claimed->rows;
  if (rows.empty()) return std::move(rows);
  const auto selected = static_cast<std::int64_t>(rows.size());
  if (claimed->changed == selected) {
    telemetry::debug(kTarget, "[Database] uploads pendentes reservados em batch",
                     {{"requested", limit}, {"claimed", claimed->changed}});
  } else {
    telemetry::warn(kTarget,
                    "[Database] claim_pending_uploads_batch atualizou menos linhas que o esperado",
                    {{"requested", limit}, {"selected", selected}, {"claimed", claimed->changed}});
  }
  return std::move(rows);
}

// `write` under a savepoint of its own, so its failure undoes nothing else.
std::expected<void, std::string> in_savepoint(
    Connection& conn, const std::function<std::expected<void, std::string>()>& write) {
  // Cached statements: a completion opens two of these.
  if (auto begun = conn.execute("SAVEPOINT alongside"); !begun) {
    return std::unexpected(begun.error().text());
  }
  // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE is needed after a
  // failure as well as after a success. The result handed back is that of the write itself; the
  // outcomes of these two statements are dropped.
  auto done = write();
  if (!done) (void)conn.execute("ROLLBACK TO alongside");
  (void)conn.execute("RELEASE alongside");
  return done;
}

// The completion and the writes that go with it, inside the caller's transaction.
std::expected<void, std::string> completion_on(Connection& conn, std::string_view upload_id,
                                               std::int64_t remote_id, const CompletionTarget& c,
                                               const std::vector<AlongsideWrite>& alongside) {
  // A failed completion ends here and goes back to the caller. The writes alongside run only after
  // it, and their errors are ignored, so one of them can neither undo the completion nor stop the
  // next.
  if (auto applied = apply_completion(conn, upload_id, remote_id, c); !applied) return applied;
  for (const AlongsideWrite& write : alongside) {
    (void)in_savepoint(conn, [&] { return write(conn); });
  }
  return {};
}

// One statement on the pool under the write retry; answers the rows it changed.
std::expected<std::int64_t, std::string> write_one(const PoolHandle& pool, const WriteOp& op,
                                                   std::string_view sql, const Params& params,
                                                   std::string_view failure_prefix) {
  // A null handle is answered before the retry starts, as waiting would not change it.
  if (!pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  return with_write_retry_config(
      op,
      [&]() -> std::expected<std::int64_t, std::string> {
        // The connection is checked out inside the attempt, so it is not kept while the retry
        // waits.
        auto conn = checkout_or_text(pool);
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto changed = (*conn)->execute(sql, params);
        if (!changed) return std::unexpected(std::string(failure_prefix) + changed.error().text());
        return *changed;
      },
      runtime::sleep_plain);
}

}  // namespace

// Each row under a savepoint of its own, so one that fails undoes nothing else.
std::vector<std::string> complete_recorded_on(Connection& conn) {
  struct Recorded {
    std::string id;
    std::int64_t remote_id = 0;
  };
  // Held ids are left out: a claimed row is still with its worker, which will write the completion
  // itself. Completing it here too would raise the counters twice.
  held_uploads::Exclusion held = held_uploads::exclusion("id");
  auto rows = list_rows<Recorded>(conn, std::string(kRecordedSelect) + held.sql, held.params,
                                  [](const Row& row) -> std::expected<Recorded, SqlError> {
                                    Recorded r;
                                    ColumnReader read(row);
                                    read(0, r.id)(1, r.remote_id);
                                    if (read.error()) return std::unexpected(*read.error());
                                    return r;
                                  });
  std::vector<std::string> targets;
  // A failed lookup is logged and answered as an empty list, so the claim around it can go on with
  // the pending rows.
  if (!rows) {
    telemetry::warn(kTarget, "[Database] - erro ao buscar uploads registrados sem conclusão",
                    {telemetry::error_field("error", rows.error())});
    return targets;
  }
  for (const Recorded& r : *rows) {
    auto target = read_completion_target(conn, r.id);
    // A failed read of the row's data is passed on as the failure of its savepoint, so both kinds
    // of error reach the single warning below. The completion's writes are undone together for
    // this row only.
    const auto done = in_savepoint(conn, [&]() -> std::expected<void, std::string> {
      if (!target) return std::unexpected(target.error().text());
      return apply_completion(conn, r.id, r.remote_id, *target);
    });
    if (!done) {
      telemetry::warn(kTarget, "[Database] - upload registrado ainda sem conclusão",
                      {{"upload_id", r.id}, telemetry::error_field("error", done.error())});
      // The row stays 'uploading' with its remote id, so the next claim finds it and tries again.
      continue;
    }
    telemetry::info(kTarget, "[Database] upload registrado concluído a partir do registro",
                    {{"upload_id", r.id}, {"remote_id", r.remote_id}});
    // Reached only after success, which implies that the target was read, so its id can be moved
    // out. A target with several completed uploads appears once for each of them.
    targets.push_back(std::move(target->target_id));
  }
  return targets;
}

// To be called after the transaction has committed. Dropping the names earlier would let a reader
// fill the cache again from the state before the completion. A target listed twice is just
// invalidated twice.
void forget_cached_names(const std::vector<std::string>& targets) {
  for (const auto& target : targets) target_midias_cache::invalidate(target);
}

// Counts 'retrying' rows as well as 'pending' ones, while a claim takes only 'pending'. The size
// can therefore be above zero when a claim finds nothing.
std::expected<std::int64_t, std::string> get_queue_size() {
  auto conn = checkout_plain_logged();
  if (!conn) return std::unexpected(conn.error());
  auto count = (*conn)->query_scalar<std::int64_t>(kQueueSize);
  if (!count) {
    telemetry::error(kTarget, "[Database] - deu erro ao contar fila: " + count.error().text());
    return std::unexpected("Erro ao contar queue: " + count.error().text());
  }
  return *count;
}

std::expected<std::int64_t, std::string> get_uploading_count() {
  auto conn = checkout_plain_logged();
  if (!conn) return std::unexpected(conn.error());
  auto count = (*conn)->query_scalar<std::int64_t>(kUploadingCount);
  if (!count) {
    telemetry::error(kTarget, "[Database] - deu erro ao contar uploads em andamento",
                     {telemetry::error_field("error", count.error().text())});
    return std::unexpected("Erro ao contar uploads em andamento: " + count.error().text());
  }
  return *count;
}

// A single insert without the write retry, so a busy database is returned to the caller as an
// error. The parameters follow the numbering of kInsertUpload, where the status and the retries
// are fixed, whatever the struct holds.
std::expected<void, std::string> insert_upload_queue(const PendingUpload& upload) {
  auto conn = checkout_plain_logged();
  if (!conn) return std::unexpected(conn.error());
  auto inserted = (*conn)->execute(
      kInsertUpload,
      {upload.id, upload.target_id, upload.file_id, upload.file_path, upload.file_name,
       upload.file_size, upload.folder_id, upload.media_type, upload.file_mime,
       upload.file_extension, upload.checksum, upload.discovered_at, upload.monitoring_id});
  if (!inserted) {
    telemetry::error(kTarget, "[Database] - deu erro ao inserir upload",
                     {{"upload_id", upload.id},
                      {"file_name", upload.file_name},
                      telemetry::error_field("error", inserted.error().text())});
    return std::unexpected("Erro ao inserir upload: " + inserted.error().text());
  }
  // Sent only after the insert has succeeded, so whoever waits for the signal can find the row.
  signal_pending_rows();
  return {};
}

// Reads without claiming: the status does not change here, so the caller must hold the write
// transaction if the rows are to stay its own. The exclusion's parameters go first because its
// text stands before LIMIT.
std::expected<std::vector<PendingUpload>, std::string> query_pending_uploads(Connection& conn,
                                                                             std::size_t limit) {
  held_uploads::Exclusion held = held_uploads::exclusion("u.id");
  Params params = std::move(held.params);
  constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is capped before the cast to a signed number. The largest 64-bit size would
  // otherwise become -1, which SQLite takes as no limit at all; with the cap it becomes
  // 9223372036854775807.
  params.emplace_back(static_cast<std::int64_t>(std::min(limit, kMaxLimit)));
  auto rows =
      collect_rows<PendingUpload>(conn, statements::claim_select(held.sql), params, read_pending);
  if (rows) return std::move(*rows);
  const std::string cause = rows.error().error.text();
  // The stage only chooses the wording of the log line and of the returned error. Both switch
  // cases return, so the lines after the switch belong to the collect stage alone.
  switch (rows.error().stage) {
    case ListStage::Prepare:
      telemetry::error(
          kTarget, "[Database] - erro ao preparar query de claim de uploads pendentes: " + cause);
      return std::unexpected("Erro ao preparar query: " + cause);
    case ListStage::Run:
      telemetry::error(kTarget, "[Database] - erro ao executar query: " + cause);
      return std::unexpected("Erro ao buscar uploads pendentes: " + cause);
    case ListStage::Collect: break;
  }
  telemetry::error(kTarget, "[Database] - erro ao coletar resultados: " + cause);
  return std::unexpected("Erro ao coletar uploads: " + cause);
}

std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    std::size_t limit, const runtime::SleepFn& sleep) {
  // The published pool is looked up anew in each attempt, so a pool that appears between two tries
  // is used. The overloads that take a handle stay on that one.
  return claim_with([] { return get_pool(); }, limit, nullptr, sleep);
}

std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    const PoolHandle& pool, std::size_t limit, const runtime::SleepFn& sleep) {
  return claim_pending_uploads_batch(pool, limit, nullptr, sleep);
}

std::expected<std::vector<PendingUpload>, std::string> claim_pending_uploads_batch(
    const PoolHandle& pool, std::size_t limit, const StorageNamer& namer,
    const runtime::SleepFn& sleep) {
  return claim_with([&]() -> std::expected<PoolHandle, std::string> { return pool; }, limit, namer,
                    sleep);
}

std::expected<std::optional<RegistrationMark>, std::string> mark_registration_sent(
    const PoolHandle& pool, std::string_view upload_id, std::string_view original_name,
    std::optional<std::uint32_t> progress) {
  // Needs a row still in 'uploading'. The statement answers the stored mark: 2 when the target's
  // cached names hold this name in the same folder, otherwise 1. A mark set earlier is kept, so a
  // second call does not turn Sent into KnownName. With a percent, the same write also stores the
  // progress and clears the error; without one, those columns stay as they were.
  if (!pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  // The stem is the name up to its last dot: "trip.day1.jpg" gives "trip.day1". A name without a
  // dot, or with its only dot in front such as ".cover", is used whole, so the stem is not cut
  // down to nothing.
  const auto dot = original_name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? original_name : original_name.substr(0, dot);
  return with_write_retry_config(
      kQueueMarkRegistrationSent,
      [&] {
        return write_grouped<std::optional<RegistrationMark>>(
            *pool,
            [&](Connection& conn) -> std::expected<std::optional<RegistrationMark>, std::string> {
              auto mark = conn.query_optional<std::int64_t>(
                  kMarkRegistrationSent, {upload_id, original_name, stem, progress},
                  [](const Row& row) { return row.get<std::int64_t>(0); });
              if (!mark) {
                return std::unexpected("Erro ao marcar registro enviado: " + mark.error().text());
              }
              // No returned row means that the upload was deleted or is no longer 'uploading'.
              // That is an empty success and not an error, so the caller has to look at the
              // optional.
              if (!*mark) return std::optional<RegistrationMark>{};
              return std::optional<RegistrationMark>{**mark == 2 ? RegistrationMark::KnownName
                                                                 : RegistrationMark::Sent};
            },
            [](const std::string& cause) {
              return CheckoutError{false, cause}.text();
            },
            "Erro ao marcar registro enviado: ");
      },
      runtime::sleep_plain);
}

std::expected<void, std::string> record_multipart_upload(const PoolHandle& pool,
                                                         std::string_view upload_id,
                                                         std::string_view key,
                                                         std::string_view multipart_id) {
  // The number of changed rows is not looked at: a row deleted meanwhile still counts as success.
  // Only a failed statement is an error.
  auto changed = write_one(pool, kQueueRecordMultipart, kRecordMultipart,
                           {upload_id, key, multipart_id}, "Erro ao guardar upload multipart: ");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::expected<void, std::string> record_multipart_completed(const PoolHandle& pool,
                                                            std::string_view upload_id) {
  // Sets the flag that makes return_claimed_uploads leave this multipart upload alone. As above,
  // an id without a row is not an error.
  auto changed = write_one(pool, kQueueRecordMultipart, kRecordMultipartCompleted, {upload_id},
                           "Erro ao marcar multipart concluído: ");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::expected<bool, std::string> record_multipart_part(const PoolHandle& pool,
                                                       std::string_view upload_id,
                                                       std::string_view multipart_id,
                                                       const KeptPart& part,
                                                       std::uint32_t percent) {
  // False means that the part was not kept: the row is no longer 'uploading', or it now belongs to
  // another multipart id. The part is appended to the end of the JSON list, so the same part
  // recorded twice appears twice. List and progress change in one statement and cannot drift
  // apart.
  auto changed = write_one(pool, kQueueRecordMultipart, kRecordMultipartPart,
                           {upload_id, multipart_id, static_cast<std::int64_t>(part.number),
                            part.etag, part.size, static_cast<std::int64_t>(percent)},
                           "Erro ao guardar parte do upload multipart: ");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

std::expected<bool, std::string> record_registered(const PoolHandle& pool,
                                                   std::string_view upload_id,
                                                   std::int64_t remote_id) {
  // Meant to be written before the completion: once the remote id is stored, a completion that
  // fails or is cut short can be finished by complete_recorded_on. False means that the row was no
  // longer 'uploading' and nothing was stored.
  auto changed = write_one(pool, kQueueRecordRegistered, kRecordRegistered, {upload_id, remote_id},
                           "Erro ao guardar registro do upload: ");
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

std::expected<std::uint64_t, std::string> return_claimed_uploads(
    const PoolHandle& pool, const std::vector<PendingUpload>& rows, const runtime::SleepFn& sleep) {
  if (rows.empty()) return 0;
  // A row cancelled or deleted while buffered reaches no worker to give its kept upload up.
  std::vector<OpenMultipart> ended;
  // Gives claimed rows that were not started back to the queue in one transaction, so either all
  // of them move or none does. The answer counts only the rows that were still 'uploading'.
  auto moved = with_write_retry_config(
      kQueueReturnClaimedUploads,
      [&]() -> std::expected<std::uint64_t, std::string> {
        // Each attempt starts with an empty list. Entries from an attempt that failed halfway
        // would otherwise be released twice, or released although the retry found the row still
        // wanted.
        ended.clear();
        auto conn = checkout_or_text(pool);
        if (!conn) return std::unexpected(std::move(conn.error()));
        const auto failed = [](const SqlError& e) {
          return std::unexpected("Erro ao devolver uploads à fila: " + e.text());
        };
        auto tx = (*conn)->transaction(TxMode::Immediate);
        if (!tx) return failed(tx.error());
        std::uint64_t moved = 0;
        for (const PendingUpload& p : rows) {
          // The retries in the struct date from before the claim: a row read at 2 was raised to 3
          // by the claim and goes back to 2 here. Being buffered thus costs the upload no attempt.
          auto changed = (*conn)->execute(kReturnClaimed, {p.retries, p.id});
          if (!changed) return failed(changed.error());
          moved += static_cast<std::uint64_t>(*changed);
          // Nothing to give up when the row did go back, since it keeps its multipart upload for
          // the next claim. The same holds when there is no complete key and id pair, or when the
          // multipart upload is already completed.
          if (*changed != 0 || !p.multipart_key || !p.multipart_upload_id ||
              p.multipart_completed) {
            continue;
          }
          // The row was not 'uploading' any more, which alone does not tell why. A row that is
          // done, failed or pending keeps its multipart upload; one that is cancelled or gone has
          // it put on the list.
          auto kept = (*conn)->query_scalar<bool>(kStillWanted, {p.id});
          if (!kept) return failed(kept.error());
          if (!*kept) ended.push_back({*p.multipart_key, *p.multipart_upload_id});
        }
        if (auto done = tx->commit(); !done) return failed(done.error());
        return moved;
      },
      sleep);
  // Released after the commit and only on success, so a failed return leaves the multipart uploads
  // in place for rows that still refer to them.
  if (moved) release_open_multiparts(std::move(ended));
  return moved;
}

std::expected<void, std::string> mark_upload_completed(std::string_view upload_id,
                                                       std::int64_t remote_id,
                                                       const runtime::SleepFn& sleep) {
  auto pool = get_pool();
  // Looks up the published pool once, before the retry begins, so all attempts use the same
  // handle.
  if (!pool) return std::unexpected(pool.error());
  return mark_upload_completed(*pool, upload_id, remote_id, sleep);
}

std::expected<void, std::string> mark_upload_completed(const PoolHandle& pool,
                                                       std::string_view upload_id,
                                                       std::int64_t remote_id,
                                                       const runtime::SleepFn& sleep) {
  return mark_upload_completed(pool, upload_id, remote_id, {}, sleep);
}

std::expected<void, std::string> mark_upload_completed(const PoolHandle& pool,
                                                       std::string_view upload_id,
                                                       std::int64_t remote_id,
                                                       const std::vector<AlongsideWrite>& alongside,
                                                       const runtime::SleepFn& sleep) {
  if (!pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  // Read on the write's connection: one pass of the write gate per attempt.
  std::optional<CompletionTarget> target;
  // Called for a failed checkout in any attempt. A transient cause is logged as a warning, because
  // the retry may still succeed; others are logged as errors. The returned text is the same for
  // both and keeps the cause in it.
  const auto checkout_failure = [&](const std::string& cause) {
    if (shared::is_transient_db_error(cause)) {
      telemetry::warn(kTarget,
                      "[Database] - conexão indisponível temporariamente (mark_upload_completed)",
                      {{"upload_id", upload_id}, telemetry::error_field("error", cause)});
    } else {
      telemetry::error(kTarget, "[Database] - deu erro ao pegar conexão do banco",
                       {{"upload_id", upload_id}, telemetry::error_field("error", cause)});
    }
    return "Erro ao obter conexão: " + cause;
  };
  auto written = with_write_retry_config(
      kQueueMarkUploadCompleted,
      [&] {
        return write_grouped<void>(
            *pool,
            [&](Connection& conn) -> std::expected<void, std::string> {
              // The target is kept across attempts, so a retry after a failed write does not read
              // it again. It is read inside the grouped write, where the connection is already at
              // hand.
              if (!target) {
                auto read = read_completion_target(conn, upload_id);
                if (!read) {
                  return std::unexpected(handle_sql_error(
                      std::move(read.error()), fmt::format("buscar dados do upload {}", upload_id),
                      nlohmann::json{{"upload_id", upload_id}}));
                }
                target = std::move(*read);
              }
              return completion_on(conn, upload_id, remote_id, *target, alongside);
            },
            checkout_failure, "Erro ao commitar: ");
      },
      sleep);
  if (!written) return written;
  // A successful write has passed through the read, so the target is set. The invalidation follows
  // the commit because the completion may have added a name that the cache does not know yet.
  target_midias_cache::invalidate(target->target_id);
  return {};
}

// Without a target id, the failed uploads of all targets are considered. Only the status and the
// time change: the stored error and the retries stay, and the requeued rows go behind those
// already waiting.
std::expected<std::uint64_t, std::string> requeue_failed_uploads_by_target(
    std::optional<std::string> target_id, std::int32_t max_retries, const runtime::SleepFn& sleep) {
  const std::string target_field = target_id.value_or("");
  auto moved = with_write_retry_config(
      kQueueRequeueFailedUploadsByTarget,
      [&]() -> std::expected<std::uint64_t, std::string> {
        auto pool = get_pool();
        if (!pool) return std::unexpected(pool.error());
        auto conn = (*pool)->get();
        if (!conn) {
          telemetry::error(kTarget, "[Database] - erro ao obter conexão",
                           {telemetry::error_field("error", conn.error())});
          return std::unexpected("Erro ao obter conexão: " + conn.error());
        }
        auto changed = target_id
                           ? (*conn)->execute(statements::kRequeueTarget, {*target_id, max_retries})
                           : (*conn)->execute(statements::kRequeueAll, {max_retries});
        if (!changed) {
          telemetry::error(kTarget, "[Database] - erro ao reenfileirar uploads falhados",
                           {{"target_id", target_field},
                            telemetry::error_field("error", changed.error().text()),
                            {"max_retries", max_retries}});
          return std::unexpected("Erro ao reenfileirar falhados: " + changed.error().text());
        }
        return static_cast<std::uint64_t>(*changed);
      },
      sleep);
  // The signal and the log line are left out when nothing moved, so an empty requeue wakes nobody.
  if (moved && *moved > 0) {
    signal_pending_rows(*moved);
    telemetry::info(
        kTarget,
        fmt::format("[Database] - {} upload(s) falhado(s) reenfileirado(s) para retry", *moved),
        {{"target_id", target_field}, {"affected", *moved}, {"max_retries", max_retries}});
  }
  return moved;
}

// The pool handle must not be null, as it is used without a test. The answer is the list of
// uploads that were open just before the cancelling, read once and not repeated by the retry.
std::expected<std::vector<CancelledUpload>, std::string> cancel_pending_uploads_for_target(
    const PoolHandle& pool, std::string_view target_id, std::string_view reason,
    const runtime::SleepFn& sleep) {
  const auto checkout = [&]() -> std::expected<PooledConnection, std::string> {
    auto conn = pool->get();
    if (conn) return std::move(*conn);
    telemetry::error(kTarget, "[Database] - deu erro ao pegar conexão: " + conn.error());
    return std::unexpected("Erro ao obter conexão: " + conn.error());
  };

  std::vector<CancelledUpload> listed;
  {
    // The block returns this connection to the pool before the write checks out its own, so the
    // call does not hold two at a time.
    auto conn = checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows =
        list_rows<CancelledUpload>(**conn, kListOpen, {target_id},
                                   [](const Row& row) -> std::expected<CancelledUpload, SqlError> {
                                     CancelledUpload c;
                                     ColumnReader read(row);
                                     read(0, c.file_name)(1, c.file_size)(2, c.file_path);
                                     if (read.error()) return std::unexpected(*read.error());
                                     return c;
                                   });
    if (!rows) return std::unexpected(std::move(rows.error()));
    listed = std::move(*rows);
  }

  auto cancelled = with_write_retry_config(
      kQueueCancelPendingUploadsForTarget,
      [&]() -> std::expected<void, std::string> {
        auto conn = checkout();
        if (!conn) return std::unexpected(std::move(conn.error()));
        const auto failed = [&](const SqlError& e) {
          telemetry::error(kTarget, "[Database] - deu erro ao cancelar uploads do target",
                           {{"target_id", target_id}, telemetry::error_field("error", e.text())});
          return std::unexpected("Erro ao cancelar uploads: " + e.text());
        };
        auto tx = (*conn)->transaction(TxMode::Immediate);
        if (!tx) return failed(tx.error());
        // Must come before the cancelling update: it selects by the open statuses, and after the
        // update no row of this target would match. The immediate transaction keeps other writers
        // from changing the rows between the two steps.
        auto open = open_multiparts_on(**conn, kOpenOfTarget, {target_id});
        if (!open) return failed(open.error());
        if (auto done = (*conn)->execute(kCancelOpen, {reason, target_id}); !done) {
          return failed(done.error());
        }
        if (auto done = tx->commit(); !done) return failed(done.error());
        // Waits for the commit, so an attempt that fails and is retried has released nothing. The
        // list belongs to the attempt and is collected anew each time.
        release_open_multiparts(std::move(*open));
        return {};
      },
      sleep);
  if (!cancelled) return std::unexpected(std::move(cancelled.error()));
  return listed;
}

}  // namespace tovrel::database::repositories::queue
