/*
 * Queues files as `uploads` rows, each in its own unit of work. queue_monitoring_upload serves the
 * intake: it inserts a row, or refreshes and revives the rows the file already has for the target,
 * then may request a checksum. queue_changed_after_send adds a further row when the file's latest
 * upload is done but its size or modification time has moved on. Both use the thread's open
 * IntakeBatch when there is one, and queue signals and checksum requests then wait for its commit;
 * otherwise they take a pooled connection and a transaction of their own.
 */
#include "actors/monitoring/discovery/monitoring_upload.hpp"

#include <utility>
#include <vector>

#include "actors/monitoring/discovery/intake_batch.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/counts_hold.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/preferences.hpp"
#include "modules/monitor/watcher_helpers.hpp"
#include "modules/notifications/notify.hpp"
#include "shared/error_helpers.hpp"
#include "shared/utils.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

namespace repo = database::repositories;
using telemetry::Field;

constexpr std::string_view kTarget = "app::actors::monitoring::discovery::monitoring_upload";

// A re-offered file whose size or change time changed: every row of it that no worker holds and
// that may still be sent takes the new measure; neither the checksum of another size nor an
// object assembled from the old file applies.
constexpr std::string_view kRefreshChangedSizeSql =
    "UPDATE uploads SET checksum = CASE WHEN file_size IS ?3 THEN checksum ELSE NULL END, "
    "multipart_completed = CASE WHEN file_size IS ?3 AND (file_ctime_ns IS NULL OR "
    "file_ctime_ns IS ?4) THEN multipart_completed ELSE 0 END, "
    "multipart_parts = CASE WHEN file_size IS ?3 AND file_ctime_ns IS ?4 "
    "THEN multipart_parts END, "
    "file_size = ?3, file_ctime_ns = ?4, file_mtime_ns = ?5, updated_at = CURRENT_TIMESTAMP "
    "WHERE file_id = ?1 AND target_id = ?2 AND (file_size IS NOT ?3 OR file_ctime_ns IS NOT ?4) "
    "AND (status IN ('pending', 'preparing', 'retrying') "
    "OR (status = 'failed' AND retryable_error = 1))";

// `IS` compares NULL as a value. A row of size 100 without a change time, offered again at size
// 100 with change time 7, keeps its checksum and multipart_completed but loses multipart_parts,
// since NULL IS 7 is false; at size 120 it loses all three. The comparisons see the old file_size
// although the same statement assigns it, because SQLite evaluates every SET expression before it
// writes. A row in a subfolder whose folder_id is unknown returns to 'preparing', not 'pending'.
constexpr std::string_view kReviveMissingFileSql =
    "UPDATE uploads SET status = CASE WHEN subfolder IS NULL OR folder_id IS NOT NULL "
    "THEN 'pending' ELSE 'preparing' END, error = NULL, retryable_error = 1, progress = 0, "
    "checksum = CASE WHEN file_size IS ?2 THEN checksum ELSE NULL END, "
    "multipart_completed = CASE WHEN file_size IS ?2 AND (file_ctime_ns IS NULL OR "
    "file_ctime_ns IS ?3) THEN multipart_completed ELSE 0 END, "
    "multipart_parts = CASE WHEN file_size IS ?2 AND file_ctime_ns IS ?3 "
    "THEN multipart_parts END, "
    "file_size = ?2, file_ctime_ns = ?3, file_mtime_ns = ?4, updated_at = CURRENT_TIMESTAMP "
    "WHERE id = ?1 AND status = 'failed'";

// Rows held back because the file was missing (its volume unmounted, say) or changed during a
// transfer: once the file is offered again, settled, they go back to the queue with its size.
std::expected<std::int64_t, database::SqlError> revive_rows_waiting_for_the_file(
    database::Connection& db, std::int64_t file_id, std::string_view target_id,
    const repo::DiscoveredFile& file) {
  // Only failures marked not retryable are read here; kRefreshChangedSizeSql covers the retryable
  // ones, so no failed row is handled by both. The matches are collected first because the reason
  // is recognised from the error text in C++, not in SQL.
  auto failed = db.query_map<std::pair<std::string, std::string>>(
      "SELECT id, IFNULL(error, '') FROM uploads WHERE file_id = ?1 AND target_id = ?2 "
      "AND status = 'failed' AND retryable_error = 0",
      {file_id, target_id},
      [](const database::Row& row)
          -> std::expected<std::pair<std::string, std::string>, database::SqlError> {
        auto id = row.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto error = row.get<std::string>(1);
        if (!error) return std::unexpected(error.error());
        return std::pair{std::move(*id), std::move(*error)};
      });
  if (!failed) return std::unexpected(failed.error());
  std::int64_t revived = 0;
  for (const auto& [id, error] : *failed) {
    // Rows that failed for another reason stay failed: a file being present again does not cure
    // them.
    if (!shared::is_local_file_missing_error(error) && !shared::is_file_changed_error(error)) {
      continue;
    }
    auto written = db.execute(kReviveMissingFileSql,
                              {id, file.file_size, file.file_ctime_ns, file.file_mtime_ns});
    if (!written) return std::unexpected(written.error());
    revived += *written;
  }
  return revived;
}

// The upload row's unit of work: an immediate transaction of its own, or, inside a scan's
// batch, a savepoint, so that undoing it undoes nothing of the batch's other files.
class RowUnit {
 public:
  // The choice follows the connection's real state, not the presence of a batch: when a batch
  // could not begin its transaction, the row still gets a full one here. BEGIN IMMEDIATE takes the
  // write lock at once, so the reads that follow cannot be overtaken by another writer before the
  // insert.
  static std::expected<RowUnit, database::SqlError> begin(database::Connection& db) {
    const bool nested = db.in_transaction();
    if (auto begun = db.execute_batch(nested ? "SAVEPOINT upload_row" : "BEGIN IMMEDIATE");
        !begun) {
      return std::unexpected(begun.error());
    }
    return RowUnit(db, nested);
  }
  // The source gives up its connection, so its destructor does not roll back the unit that now
  // lives in the new object.
  RowUnit(RowUnit&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  RowUnit& operator=(RowUnit&&) = delete;
  // This is what undoes the work on each early return between begin() and commit(); after either
  // commit() or rollback() it finds no connection and does nothing.
  ~RowUnit() { (void)rollback(); }

  std::expected<void, database::SqlError> commit() {
    // The connection is cleared before the statement runs, so a unit finishes at most once and a
    // second call answers success without touching the database. `nested_` is left alone, since
    // count_committed_upload asks for it after the commit.
    database::Connection* db = std::exchange(db_, nullptr);
    if (db == nullptr) return {};
    if (nested_) return db->execute_batch("RELEASE upload_row");
    auto done = db->execute_batch("COMMIT");
    // A failed COMMIT leaves the transaction open; the connection goes back clean.
    if (!done) (void)db->execute_batch("ROLLBACK");
    return done;
  }
  // Inside a scan's batch: the row stands or falls with the batch's transaction.
  bool nested() const { return nested_; }
  std::expected<void, database::SqlError> rollback() {
    database::Connection* db = std::exchange(db_, nullptr);
    // SQLite may already have ended the transaction itself on a failure; a ROLLBACK would then
    // only raise another error.
    if (db == nullptr || !db->in_transaction()) return {};
    // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so RELEASE has to
    // follow to remove it.
    return db->execute_batch(nested_ ? "ROLLBACK TO upload_row; RELEASE upload_row" : "ROLLBACK");
  }

 private:
  RowUnit(database::Connection& db, bool nested) : db_(&db), nested_(nested) {}
  database::Connection* db_;
  bool nested_;
};

// Inserts an upload row with kInsertMonitoringUploadSql; answers the row as the kept counts see
// it, for a batch that holds them.
std::expected<repo::CountsHold::Upload, database::SqlError> insert_upload_row(
    database::Connection& db, const database::Params& params) {
  auto row = db.query_optional<repo::CountsHold::Upload>(
      kInsertMonitoringUploadSql, params,
      [](const database::Row& r) -> std::expected<repo::CountsHold::Upload, database::SqlError> {
        repo::CountsHold::Upload u;
        repo::ColumnReader read(r);
        read(0, u.status)(1, u.file_size)(2, u.file_row_size)(3, u.monitoring_id)(4, u.has_verdict);
        if (read.error()) return std::unexpected(*read.error());
        return u;
      });
  if (!row) return std::unexpected(row.error());
  // An insert that answers no row is treated as a failure, so the callers never go on with an
  // upload that has no values to count.
  if (!*row) return std::unexpected(database::Connection::no_rows_error());
  return std::move(**row);
}

// Once the row's unit committed inside a batch's transaction, the batch's hold counts it.
void count_committed_upload(database::Connection& db, const RowUnit& unit,
                            repo::CountsHold::Upload row, std::string_view target_id) {
  // The order matters to callers: they count after the unit's commit, so a row undone with its
  // savepoint never enters the hold's sums. A row committed in a transaction of its own is not
  // added to any hold, and a connection without a hold is left alone too.
  if (!unit.nested()) return;
  if (repo::CountsHold* hold = repo::CountsHold::on(db)) {
    row.target_id = std::string(target_id);
    hold->count_upload(row);
  }
}

// A failed step in insert_upload_preparing: `text` goes back to the caller in every case, while
// `insert_error` decides whether the file's verdict is touched.
struct RowFailure {
  std::string text;
  // Set when the insert itself failed: the verdict is then marked 'error'.
  std::optional<std::string> insert_error;
};

// The name shown for the remote folder: "2024/praia" gives "praia", and a path without components
// gives nothing.
std::optional<std::string> last_folder_component(std::string_view relative_folder) {
  const auto parts = modules::monitor::path_components(relative_folder);
  if (parts.empty()) return std::nullopt;
  return std::string(parts.back());
}

// New pending rows are told to the queue once committed: inside a scan's batch, at its commit.
void tell_queue_once_committed(std::size_t rows) {
  if (rows == 0) return;
  // A signal sent before the batch commits would wake the queue for rows that other connections
  // cannot see yet, and for rows that may still be rolled back.
  if (IntakeBatch* batch = IntakeBatch::current()) {
    batch->after_commit([rows] { database::signal_pending_rows(rows); });
    return;
  }
  database::signal_pending_rows(rows);
}

// Everything between the checkout and the commit, on one connection; answers the id of the
// file's upload row, new or existing.
std::expected<std::string, RowFailure> insert_upload_preparing(
    std::int64_t file_id, std::string_view target_id, std::optional<std::int64_t> monitoring_id,
    const repo::DiscoveredFile& file, std::string_view relative_folder) {
  auto conn = step_connection([] { return repo::checkout_connection(); });
  if (!conn) {
    const auto& e = conn.error();
    return std::unexpected(RowFailure{e.from_pool ? e.cause : "Erro: " + e.cause, {}});
  }
  // The write lock is held from the duplicate check on, so a concurrent offer of the same file
  // waits here and then finds this row.
  auto& db = **conn;
  // `tx` is declared after `conn` and so destroyed before it: an early return rolls back while the
  // connection is still held.
  auto tx = RowUnit::begin(db);
  if (!tx)
    return std::unexpected(RowFailure{"Erro ao iniciar transação: " + tx.error().text(), {}});

  // The status is not looked at: a row of any state, even 'done', stops a second insert from this
  // path. Sending a finished file again is the work of queue_changed_after_send. LIMIT 1 picks the
  // id to answer with, while the two updates below reach every matching row of the file and
  // target.
  auto existing = db.query_optional<std::string>(
      "SELECT id FROM uploads WHERE file_id = ?1 AND target_id = ?2 LIMIT 1", {file_id, target_id},
      [](const database::Row& row) { return row.get<std::string>(0); });
  if (!existing) {
    return std::unexpected(
        RowFailure{"Erro ao verificar upload existente: " + existing.error().text(), {}});
  }
  if (*existing) {
    telemetry::debug(kTarget, "[FileDiscovery] Upload já existe, ignorando (deduplicação)",
                     {{"file_id", file_id},
                      {"target_id", target_id},
                      {"existing_upload_id", **existing},
                      {"file_path", file.full_path}});
    // An unchanged file matches no row here, so a repeated offer leaves `updated_at` as it was.
    // Rows in states the statement does not list keep their old measure.
    auto refreshed = db.execute(kRefreshChangedSizeSql, {file_id, target_id, file.file_size,
                                                         file.file_ctime_ns, file.file_mtime_ns});
    if (!refreshed) {
      return std::unexpected(
          RowFailure{"Erro ao atualizar upload existente: " + refreshed.error().text(), {}});
    }
    if (*refreshed > 0) {
      telemetry::info(kTarget,
                      "[FileDiscovery] Arquivo mudou depois de entrar na fila; tamanho "
                      "atualizado",
                      {{"file_id", file_id},
                       {"target_id", target_id},
                       {"file_size", file.file_size},
                       {"rows", *refreshed},
                       {"file_path", file.full_path}});
    }
    auto revived = revive_rows_waiting_for_the_file(db, file_id, target_id, file);
    if (!revived) {
      return std::unexpected(
          RowFailure{"Erro ao atualizar upload existente: " + revived.error().text(), {}});
    } else if (*revived > 0) {
      telemetry::info(kTarget,
                      "[FileDiscovery] Arquivo pronto de novo; upload que esperava por "
                      "ele volta para a fila",
                      {{"file_id", file_id},
                       {"target_id", target_id},
                       {"rows", *revived},
                       {"file_path", file.full_path}});
    }
    // The refresh and the revival are committed together, so a failure in the second also takes
    // back the first.
    if (auto done = tx->commit(); !done) {
      return std::unexpected(RowFailure{"Erro ao finalizar transação: " + done.error().text(), {}});
    }
    // Only revived rows are announced. A refreshed row keeps its status, so the queue has nothing
    // new to learn about it; with none revived the call does nothing.
    tell_queue_once_committed(static_cast<std::size_t>(*revived));
    return std::move(**existing);
  }

  const std::string media_type = file.media_type.value_or("other");
  std::optional<std::int64_t> folder_id;
  // A file at the root needs no lookup. In a subfolder, a failed query ends the intake, but a
  // folder merely absent from the cache does not: the row is still written, without a folder_id.
  if (!relative_folder.empty()) {
    auto found = repo::query_folder_id_for_path(db, target_id, relative_folder, media_type);
    if (!found) {
      return std::unexpected(
          RowFailure{"Erro ao buscar pasta no cache: " + found.error().text(), {}});
    }
    folder_id = *found;
    if (!folder_id) {
      telemetry::debug(kTarget, "[FolderBatch] Pasta não encontrada no cache para local_path",
                       {{"target_id", target_id},
                        {"local_path", shared::normalize_relative_path(relative_folder)},
                        {"media_type", media_type}});
    }
  }

  // Three cases: no subfolder gives 'pending'; subfolder "2024/praia" with a cached folder_id
  // gives 'pending' too; the same subfolder without one gives 'preparing', because its destination
  // is not known yet. kReviveMissingFileSql applies the same rule and must change with this one.
  const std::string status = relative_folder.empty() || folder_id ? "pending" : "preparing";
  const std::string upload_id = shared::new_uuid_v4();
  const auto folder_name = last_folder_component(relative_folder);
  const auto subfolder =
      relative_folder.empty() ? std::nullopt : std::optional<std::string>(relative_folder);

  std::vector<Field> fields{
      {"file_id", file_id}, {"target_id", target_id}, {"folder_name_param", relative_folder}};
  if (folder_name) fields.emplace_back("folder_name_only", *folder_name);
  if (subfolder) fields.emplace_back("subfolder_path", *subfolder);
  if (folder_id) fields.emplace_back("folder_id", *folder_id);
  fields.emplace_back("status", status);
  fields.emplace_back("upload_id", upload_id);
  fields.emplace_back("file_path", file.full_path);
  telemetry::log(telemetry::Level::Debug, kTarget,
                 "[FileDiscovery] Criando upload de monitoramento", std::move(fields));

  // The values are bound by position, so their order must match kInsertMonitoringUploadSql and the
  // other call in queue_changed_after_send. The final flag is false for this first send and true
  // there.
  auto inserted =
      insert_upload_row(db, {upload_id, file_id, target_id, monitoring_id, file.file_name,
                             file.full_path, file.file_size, file.file_mime, file.file_extension,
                             media_type, file.checksum, folder_id, folder_name, subfolder, status,
                             file.file_ctime_ns, file.file_mtime_ns, false});
  if (!inserted) {
    (void)tx->rollback();
    // This is the one failure that fills `insert_error`. The insert is undone first, so the
    // verdict update that queue_monitoring_upload makes next does not run inside a half-finished
    // unit.
    return std::unexpected(
        RowFailure{"SQL error: " + inserted.error().text(), inserted.error().text()});
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(RowFailure{"Erro ao finalizar transação: " + done.error().text(), {}});
  }
  // Counting and signalling come after the commit above, so a failed commit leaves neither a
  // counted row nor a woken queue. A 'preparing' row is counted but not signalled, as it is not
  // ready to be sent.
  count_committed_upload(db, *tx, std::move(*inserted), target_id);
  if (status == "pending") tell_queue_once_committed(1);
  return upload_id;
}

void mark_verdict_error(std::int64_t file_id, std::string_view target_id, const std::string& error,
                        std::string_view file_path) {
  // Inside a batch the mark joins the batch's transaction, which is still usable because only the
  // row's savepoint was undone. A failure to mark is logged and goes no further: the caller
  // reports the insert's own error either way.
  auto marked = in_batch_or(
      [&](database::Connection& db) {
        return repo::file_discovery::update_monitoring_status(db, file_id, target_id);
      },
      [&] { return repo::file_discovery::update_monitoring_status(file_id, target_id); });
  if (marked) {
    telemetry::info(
        kTarget,
        "[FileDiscovery] - arquivo marcado como error devido a falha no insert_upload_preparing",
        {{"file_id", file_id},
         {"target_id", target_id},
         telemetry::error_field("error", error),
         {"file_path", file_path}});
  } else {
    telemetry::warn(kTarget,
                    "[FileDiscovery] - erro ao marcar arquivo como error após falha no "
                    "insert_upload_preparing",
                    {{"file_id", file_id},
                     {"target_id", target_id},
                     telemetry::error_field("error", marked.error())});
  }
}

bool local_checksum_dedupe_enabled() {
  auto value = repo::get_preference(kLocalChecksumDedupePreference);
  if (!value) {
    telemetry::warn(kTarget,
                    "[Discovery] Erro ao ler preferência de checksum local; usando default false",
                    {telemetry::error_field("error", value.error())});
    return false;
  }
  // Only the exact text "true" turns it on; an absent preference, "1" or "TRUE" counts as off.
  return *value && **value == "true";
}

// False (logged) when the checksum actor has ended.
bool send_checksum_request(const Sender<ChecksumMessage>& checksum_tx, ChecksumMessage request) {
  // Copied before the request is moved into the channel, because the warning below needs them
  // after `request` has been given away.
  const std::int64_t file_id = request.file_id;
  const std::string target_id = request.target_id;
  const std::string file_path = request.file_path;
  auto sent = send_message(checksum_tx, std::move(request));
  if (!sent) {
    telemetry::warn(kTarget, "[Discovery] Upload criado, mas envio para ChecksumActor falhou",
                    {{"target_id", target_id},
                     {"file_id", file_id},
                     {"file_path", file_path},
                     telemetry::error_field("error", sent.error())});
    return false;
  }
  return true;
}

// The latest upload of a file for a target, as far as a new send of it needs.
struct SentUpload {
  std::int64_t file_id = 0;
  std::string status;
  std::int64_t file_size = 0;
  std::optional<std::int64_t> file_mtime_ns;
  std::optional<std::int64_t> monitoring_id;
  std::optional<std::int64_t> folder_id;
  std::optional<std::string> folder_name;
  std::optional<std::string> subfolder;
  std::optional<std::string> media_type;
};

// The file's latest upload for the target when it is 'done' and the file is no longer what it
// measured (a row without a modification time compares its size only).
std::expected<std::optional<SentUpload>, database::SqlError> changed_since_sent(
    database::Connection& db, std::string_view target_id, const repo::DiscoveredFile& file) {
  // The file is found by folder and name, without knowing its id. Of several uploads the newest
  // wins, and among rows with an equal created_at the higher rowid, which is normally the one
  // inserted last.
  auto latest = db.query_optional<SentUpload>(
      "SELECT u.file_id, u.status, u.file_size, u.file_mtime_ns, u.monitoring_id, u.folder_id, "
      "u.folder_name, u.subfolder, u.media_type FROM files f "
      "JOIN uploads u ON u.file_id = f.id AND u.target_id = ?3 "
      "WHERE f.directory_path = ?1 AND f.file_name = ?2 ORDER BY u.created_at DESC, u.rowid DESC "
      "LIMIT 1",
      {file.directory_path, file.file_name, target_id},
      [](const database::Row& row) -> std::expected<SentUpload, database::SqlError> {
        SentUpload u;
        repo::ColumnReader read(row);
        read(0, u.file_id)(1, u.status)(2, u.file_size)(3, u.file_mtime_ns)(4, u.monitoring_id);
        read(5, u.folder_id)(6, u.folder_name)(7, u.subfolder)(8, u.media_type);
        if (read.error()) return std::unexpected(*read.error());
        return u;
      });
  if (!latest) return std::unexpected(latest.error());
  // The status is tested after picking the latest row, not in the WHERE clause. With uploads
  // 'done' then 'pending', the query gives 'pending' and the answer is nothing; filtering on
  // 'done' in SQL would find the older row and queue the file twice.
  if (!*latest || (*latest)->status != "done") return std::optional<SentUpload>{};
  const SentUpload& sent = **latest;
  // Sent with size 500 and modification time 10, a file now at 500 and 12 counts as changed. If
  // either time is missing, the equal size decides and it counts as unchanged.
  const bool changed =
      sent.file_size != file.file_size ||
      (sent.file_mtime_ns && file.file_mtime_ns && *sent.file_mtime_ns != *file.file_mtime_ns);
  if (!changed) return std::optional<SentUpload>{};
  return *latest;
}

}  // namespace

std::expected<bool, std::string> queue_changed_after_send(std::string_view target_id,
                                                          const std::string& path) {
  // A file that cannot be taken as a candidate, for example because it is gone, has nothing to
  // send again: the answer is false, not an error.
  auto file = repo::DiscoveredFile::from_path(path);
  if (!file) return false;
  auto conn = step_connection([] { return repo::checkout_connection(); });
  if (!conn) return std::unexpected(conn.error().text());
  auto& db = **conn;
  // Read first: most completed writes are of files never sent, and take no write lock here.
  auto candidate = changed_since_sent(db, target_id, *file);
  if (!candidate)
    return std::unexpected("Erro ao buscar upload enviado: " + candidate.error().text());
  if (!*candidate) return false;
  auto tx = RowUnit::begin(db);
  if (!tx) return std::unexpected("Erro ao iniciar transação: " + tx.error().text());
  // Again under the write lock: a second close of the same file finds the row just queued.
  auto sent = changed_since_sent(db, target_id, *file);
  if (!sent) return std::unexpected("Erro ao buscar upload enviado: " + sent.error().text());
  // Returning here drops `tx`, which ends the transaction or savepoint without having written
  // anything.
  if (!*sent) return false;
  const SentUpload& old = **sent;
  // The destination comes from the earlier row, so the folder cache is not consulted: a file sent
  // to the root, or with a known folder_id, is ready at once.
  const std::string status = !old.subfolder || old.folder_id ? "pending" : "preparing";
  const std::string upload_id = shared::new_uuid_v4();
  // Identity and destination come from the old row, the measure from the file as it is now. The
  // checksum is left empty because nothing computed for the earlier content can be relied on. The
  // old media type is preferred, so the new row stays consistent with the folder_id it reuses.
  auto inserted = insert_upload_row(
      db, {upload_id, old.file_id, target_id, old.monitoring_id, file->file_name, file->full_path,
           file->file_size, file->file_mime, file->file_extension,
           old.media_type.value_or(file->media_type.value_or("other")), std::nullopt, old.folder_id,
           old.folder_name, old.subfolder, status, file->file_ctime_ns, file->file_mtime_ns, true});
  // Unlike the first send, a failed insert here does not mark the verdict as an error; the unit is
  // rolled back as `tx` goes out of scope.
  if (!inserted) return std::unexpected("SQL error: " + inserted.error().text());
  if (auto done = tx->commit(); !done) {
    return std::unexpected("Erro ao finalizar transação: " + done.error().text());
  }
  count_committed_upload(db, *tx, std::move(*inserted), target_id);
  if (status == "pending") tell_queue_once_committed(1);
  telemetry::info(kTarget,
                  "[FileDiscovery] Arquivo alterado depois de enviado; enviado de novo, "
                  "substituindo o anterior",
                  {{"target_id", target_id},
                   {"upload_id", upload_id},
                   {"file_size", file->file_size},
                   {"sent_size", old.file_size},
                   {"file_path", file->full_path}});
  modules::notifications::notify_single(
      "info", file->full_path, file->file_name, static_cast<std::uint64_t>(file->file_size),
      std::string(target_id),
      "Arquivo alterado depois de enviado; será enviado de novo: " + file->file_name);
  return true;
}

std::expected<bool, std::string> queue_monitoring_upload(
    std::int64_t file_id, std::string_view target_id, std::optional<std::int64_t> monitoring_id,
    const repo::DiscoveredFile& file, std::string_view relative_folder, std::string_view root_path,
    const Sender<ChecksumMessage>& checksum_tx) {
  auto upload_id =
      insert_upload_preparing(file_id, target_id, monitoring_id, file, relative_folder);
  if (!upload_id) {
    // Failures to get a connection, take the lock, look something up or commit leave the verdict
    // as it is, so a later offer can try again.
    if (upload_id.error().insert_error) {
      mark_verdict_error(file_id, target_id, *upload_id.error().insert_error, file.full_path);
    }
    return std::unexpected(std::move(upload_id.error().text));
  }

  // False is no failure: the upload is queued, only without a checksum request. A preference that
  // cannot be read has the same effect.
  if (!local_checksum_dedupe_enabled()) return false;
  // The upload id is moved out here and is not used again. Without an open pool the request
  // carries a null one.
  ChecksumMessage request{
      std::string(target_id), file.full_path, std::string(root_path),
      std::move(*upload_id),  file_id,        database::get_pool().value_or(nullptr)};
  // True here means the request is waiting, not that it was delivered. If the batch is dropped or
  // its commit fails, the request goes with the rows; if sending fails after the commit, that is
  // only logged. The sender is captured by value because the reference may no longer be valid when
  // the batch commits.
  if (IntakeBatch* batch = IntakeBatch::current()) {
    // The checksum actor reads the row: it is asked once the row is committed.
    batch->after_commit([checksum_tx, request = std::move(request)]() mutable {
      (void)send_checksum_request(checksum_tx, std::move(request));
    });
    return true;
  }
  // Outside a batch the row is already committed, so the request can go now. False means it could
  // not be delivered; the upload itself stays queued.
  return send_checksum_request(checksum_tx, std::move(request));
}

}  // namespace tovrel::actors::monitoring::discovery
