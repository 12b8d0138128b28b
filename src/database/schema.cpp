/*
 * Builds the SQLite schema as SQL text and runs it so that a second run on a finished database
 * changes no structure. init_all_tables adds columns and runs the two migrations before
 * create_all_tables calls one creator per table in a fixed order. Triggers written as text keep
 * two count tables and the search indexes in step with the rows, inside the transaction of each
 * write, so much of the behaviour here runs later, on other statements. A new count table is
 * filled from the existing rows in the same savepoint that creates its triggers. CREATE ... IF NOT
 * EXISTS leaves an existing object as it is, so changing a table or trigger here needs a separate
 * step for databases that already have it.
 */
#include "database/schema.hpp"

#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

// `table` serves the error message alone; the statements name their own tables. No transaction is
// opened here, so when a batch must apply as a whole the caller wraps it, as run_in_savepoint
// does.
SchemaResult run_batch(Connection& conn, std::string_view table, std::string_view sql) {
  auto r = conn.execute_batch(sql);
  if (!r) return std::unexpected(fmt::format("Erro ao criar {}: {}", table, r.error().message));
  return {};
}

// Root of most foreign keys in the schema: deleting a row cascades to its media, monitoring,
// verdicts, uploads and metrics, while logs and notifications keep their rows with a NULL target.
// SQLite applies these actions on a connection only while its foreign key enforcement is on.
// Setting deleted_at is an ordinary update and sets off none of them.
constexpr std::string_view kTargets = R"sql(
CREATE TABLE IF NOT EXISTS targets (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL CHECK (type IN ('album', 'evento')),
    name TEXT NOT NULL,
    slug TEXT,
    collection_id TEXT,
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_targets_type_remote ON targets (type, id);
)sql";

// folder_id is NOT NULL with 0 as default because SQLite treats NULLs in a key as distinct: with
// NULL, the same name could be stored twice for one target. As it stands, 'a.jpg' may exist once
// in folder 0 and once in folder 5. A NULL media_type passes the CHECK, but 'other', which files
// and uploads accept, is refused.
constexpr std::string_view kTargetMidias = R"sql(
CREATE TABLE IF NOT EXISTS target_midias (
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    folder_id INTEGER NOT NULL DEFAULT 0,
    file_size INTEGER,
    remote_id INTEGER,
    media_type TEXT CHECK (media_type IN ('photo', 'video')),
    mini_url TEXT,
    med_url TEXT,
    arquivo_url TEXT,
    thumbnail_url TEXT,
    price_cents INTEGER DEFAULT 0,
    capa_album INTEGER DEFAULT 0,
    processing INTEGER DEFAULT 0,
    duration_seconds INTEGER,
    remote_created_at DATETIME,
    remote_updated_at DATETIME,
    synced_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (target_id, folder_id, file_name)
);
CREATE INDEX IF NOT EXISTS idx_target_midias_target ON target_midias (target_id);
CREATE INDEX IF NOT EXISTS idx_target_midias_remote_id ON target_midias (remote_id);
CREATE INDEX IF NOT EXISTS idx_target_midias_name ON target_midias (file_name);
CREATE INDEX IF NOT EXISTS idx_target_midias_synced ON target_midias (synced_at);
CREATE INDEX IF NOT EXISTS idx_target_midias_media_type ON target_midias (media_type);
CREATE INDEX IF NOT EXISTS idx_target_midias_target_media ON target_midias (target_id, media_type);
CREATE INDEX IF NOT EXISTS idx_target_midias_target_file_name ON target_midias (target_id, file_name);
)sql";

// A file is identified by directory and name; full_path is indexed but not unique, so the writer
// must keep it in agreement with the other two. AUTOINCREMENT keeps the id of a deleted file from
// being given to a new one. file_name and file_size are the source of the copies held in uploads
// and monitoring_files.
constexpr std::string_view kFiles = R"sql(
CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    directory_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    full_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mime TEXT,
    file_extension TEXT,
    media_type TEXT CHECK (media_type IN ('photo', 'video', 'other')),
    checksum TEXT,
    discovered_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT unique_file_per_path UNIQUE (directory_path, file_name)
);
CREATE INDEX IF NOT EXISTS idx_files_full_path ON files (full_path);
CREATE INDEX IF NOT EXISTS idx_files_media_type ON files (media_type);
)sql";

// The UNIQUE constraint covers rows with deleted_at set too, so monitoring a target again has to
// reuse or remove its old row. Removing it cascades to the verdicts that name it, whereas uploads
// stay and lose their monitoring_id, which makes them count as manual from then on.
constexpr std::string_view kMonitorings = R"sql(
CREATE TABLE IF NOT EXISTS monitorings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('active', 'paused', 'stopped')),
    include_subdirs INTEGER NOT NULL DEFAULT 1,
    last_scan_at DATETIME,
    last_error TEXT,
    access_bookmark_base64 TEXT,
    access_bookmark_stale INTEGER NOT NULL DEFAULT 0 CHECK (access_bookmark_stale IN (0, 1)),
    deleted_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT unique_monitoring_per_target UNIQUE (target_id)
);
CREATE INDEX IF NOT EXISTS idx_monitorings_status ON monitorings (status);
CREATE INDEX IF NOT EXISTS idx_monitorings_root_path ON monitorings (root_path);
)sql";

// The key allows one verdict per file and target, so a file judged for two targets has two rows.
// That key also answers the lookup by which an upload is found to be 'judged'. A row whose
// file_row_size is NULL is left out of the 'verdicts' figures. The status list is a CHECK, which
// an existing table keeps unchanged whatever is written here.
constexpr std::string_view kMonitoringFiles = R"sql(
CREATE TABLE IF NOT EXISTS monitoring_files (
    file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE CASCADE,
    root_path TEXT NOT NULL,
    subfolder TEXT,
    status TEXT NOT NULL DEFAULT 'valid' CHECK (status IN ('valid', 'in_server', 'invalid_extension', 'system_file', 'hidden_file', 'duplicated', 'error', 'deleted')),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    file_row_name TEXT,
    file_row_size INTEGER,
    PRIMARY KEY (file_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_monitoring ON monitoring_files (monitoring_id);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_status ON monitoring_files (status, file_row_size);
-- The statistics and the target's pages in each order read these alone, never the table or
-- `files`. A verdict row is written at intake and seldom again, so an index per order costs
-- each file about one insert.
CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_status_size ON monitoring_files (target_id, status, file_id, file_row_size);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_page_created ON monitoring_files (target_id, created_at, file_id, status, file_row_size);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_page_name ON monitoring_files (target_id, file_row_name, file_id, status, file_row_size);
CREATE INDEX IF NOT EXISTS idx_monitoring_files_page_size ON monitoring_files (target_id, file_row_size, file_id, status);
-- Made redundant by the key and by wider indexes with the same first columns: no plan needs
-- them, and every verdict paid for them.
DROP INDEX IF EXISTS idx_monitoring_files_target;
DROP INDEX IF EXISTS idx_monitoring_files_file_target;
DROP INDEX IF EXISTS idx_monitoring_files_target_status;
)sql";

// The status names are repeated in the partial indexes and in the count triggers, so a new or
// renamed status must be followed through all of them, and an existing table keeps its old CHECK
// until it is rebuilt. SQLite uses a partial index only where the query's own WHERE implies the
// index's, so a query has to spell out a matching status condition to profit from one. file_id may
// be NULL; such an upload has no copied name or size and is not counted as listed.
constexpr std::string_view kUploads = R"sql(
CREATE TABLE IF NOT EXISTS uploads (
    id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    file_id INTEGER REFERENCES files(id) ON DELETE CASCADE,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_mime TEXT,
    file_extension TEXT,
    media_type TEXT CHECK (media_type IN ('photo', 'video', 'other')),
    checksum TEXT,
    folder_id INTEGER,
    folder_name TEXT,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE SET NULL,
    subfolder TEXT,
    remote_id INTEGER,
    status TEXT NOT NULL CHECK (status IN ('preparing', 'pending', 'uploading', 'retrying', 'done', 'failed', 'cancelled')),
    progress INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100),
    retries INTEGER NOT NULL DEFAULT 0 CHECK (retries >= 0),
    error TEXT,
    retryable_error INTEGER NOT NULL DEFAULT 1 CHECK (retryable_error IN (0, 1)),
    discovered_at DATETIME,
    upload_started_at DATETIME,
    uploaded_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    storage_name TEXT,
    multipart_key TEXT,
    multipart_upload_id TEXT,
    multipart_completed INTEGER NOT NULL DEFAULT 0 CHECK (multipart_completed IN (0, 1)),
    registration_sent INTEGER NOT NULL DEFAULT 0 CHECK (registration_sent IN (0, 1, 2)),
    file_ctime_ns INTEGER,
    file_mtime_ns INTEGER,
    replace_existing INTEGER NOT NULL DEFAULT 0 CHECK (replace_existing IN (0, 1)),
    file_row_name TEXT,
    file_row_size INTEGER,
    multipart_parts TEXT
);
-- Wider than the queue needs: the statistics read idx_uploads_target_status alone, and a page in
-- the default order walks idx_uploads_created_at, so that it sorts nothing. The name and size
-- orders walk their own index where the page's group is a large part of the uploads; those hold
-- no status, so a status write leaves them be. Other orders sort the page's ids.
CREATE INDEX IF NOT EXISTS idx_uploads_created_at ON uploads (created_at, id, status, target_id, monitoring_id, file_row_size);
CREATE INDEX IF NOT EXISTS idx_uploads_status_created ON uploads (status, created_at) WHERE status IN ('pending', 'retrying');
CREATE INDEX IF NOT EXISTS idx_uploads_failed_retryable ON uploads (retryable_error, retries) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS idx_uploads_target_failed_retryable ON uploads (target_id, retryable_error, retries) WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS idx_uploads_target_status ON uploads (target_id, status, monitoring_id, file_size, file_row_size);
-- Also what the statistics over every target read, status group by status group.
CREATE INDEX IF NOT EXISTS idx_uploads_status_target_file ON uploads (status, target_id, file_id, monitoring_id, file_size, file_row_size);
CREATE INDEX IF NOT EXISTS idx_uploads_file_target_status ON uploads (file_id, target_id, status);
CREATE INDEX IF NOT EXISTS idx_uploads_target_path_status ON uploads (target_id, file_path, status);
CREATE INDEX IF NOT EXISTS idx_uploads_queue_pending_order ON uploads (status, updated_at, created_at) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_uploads_page_name ON uploads (file_row_name, id);
CREATE INDEX IF NOT EXISTS idx_uploads_page_size ON uploads (file_row_size, id);
-- The finished uploads, most of a queue after a run, in each page order with what the pages
-- filter on: a status write touches these only as an upload enters or leaves 'done'. Progress
-- has one per direction of its ties (newest id first either way).
CREATE INDEX IF NOT EXISTS idx_uploads_done_name ON uploads (file_row_name, id, target_id, file_row_size) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_done_size ON uploads (file_row_size, id, target_id) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_done_progress ON uploads (progress, id, target_id, file_row_size) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_done_progress_newest ON uploads (progress, id DESC, target_id, file_row_size) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_done_target_name ON uploads (target_id, file_name, id) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_done_target_size ON uploads (target_id, file_size, id) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS idx_uploads_registered_unrecorded ON uploads (id) WHERE status = 'uploading' AND remote_id IS NOT NULL;
-- The local checksum check's lookup of a target's uploads by content; rows never checksummed
-- (the check off) stay out of it.
CREATE INDEX IF NOT EXISTS idx_uploads_target_checksum ON uploads (target_id, checksum) WHERE checksum IS NOT NULL;
-- The open uploads by name and size, with their status: the "active" and "enqueued" lists of a
-- target walk these in order instead of sorting the target's open rows.
CREATE INDEX IF NOT EXISTS idx_uploads_open_target_name ON uploads (target_id, file_name, id, status) WHERE status IN ('preparing', 'pending', 'uploading', 'retrying');
CREATE INDEX IF NOT EXISTS idx_uploads_open_target_size ON uploads (target_id, file_size, id, status) WHERE status IN ('preparing', 'pending', 'uploading', 'retrying');
-- Made redundant by wider indexes with the same first columns, and one no statement reads
-- (`remote_id` is only ever tested for NULL beside a status): every upload paid for them.
DROP INDEX IF EXISTS idx_uploads_status;
DROP INDEX IF EXISTS idx_uploads_target;
DROP INDEX IF EXISTS idx_uploads_file_id;
DROP INDEX IF EXISTS idx_uploads_remote_id;
)sql";

// `file_row_name` and `file_row_size` of an upload or a verdict row are its `files` row's name
// and size (NULL without one), so that the lists count, filter and sort without that join. The
// program's own inserts write them; these triggers fill them for any other insert, and follow
// the file when it is measured again.
std::string file_row_copies_sql() {
  // {when} follows the table name directly and brings its own line break, so an empty one leaves
  // valid SQL. Both tables have a TEXT or composite key but are ordinary rowid tables, which is
  // why new.rowid finds the row just written. The inner UPDATE does not touch file_id, so it
  // cannot set off the 'update' form again.
  constexpr std::string_view kCopy = R"sql(
CREATE TRIGGER IF NOT EXISTS {table}_file_row_{name} AFTER {event} ON {table}{when}
BEGIN
    UPDATE {table} SET file_row_name = (SELECT file_name FROM files WHERE id = new.file_id),
        file_row_size = (SELECT file_size FROM files WHERE id = new.file_id)
    WHERE rowid = new.rowid;
END;
)sql";
  // Four triggers come out of the loop: uploads_file_row_insert, uploads_file_row_update and the
  // same pair for monitoring_files.
  std::string sql;
  for (std::string_view table : {"uploads", "monitoring_files"}) {
    // An insert that brings its own file_row_size skips the extra UPDATE. One that does not is
    // corrected in two steps that the count triggers follow: a 500-byte file's upload is first
    // counted as 1 file, 0 listed, 0 bytes, then the copy's UPDATE takes that away and adds 1, 1
    // and 500. The sum is the same whichever trigger SQLite runs first.
    sql += fmt::format(
        fmt::runtime(kCopy), fmt::arg("table", table), fmt::arg("name", "insert"),
        fmt::arg("event", "INSERT"),
        fmt::arg("when", "\nWHEN new.file_id IS NOT NULL AND new.file_row_size IS NULL"));
    // No WHEN here on purpose of the result: when file_id becomes NULL the sub-selects find no
    // file and both copies are cleared to NULL.
    sql += fmt::format(fmt::runtime(kCopy), fmt::arg("table", table), fmt::arg("name", "update"),
                       fmt::arg("event", "UPDATE OF file_id"), fmt::arg("when", ""));
  }
  // IS NOT also compares NULLs, and the WHEN spares the uploads and verdicts a rewrite when a file
  // is stored again with the same values. When a size goes from 100 to 120, the updates below set
  // off the count triggers in turn, which take away 100 and add 120. The upload's own file_size
  // stays as it was.
  return sql + R"sql(
CREATE TRIGGER IF NOT EXISTS files_row_copies AFTER UPDATE OF file_name, file_size ON files
WHEN old.file_name IS NOT new.file_name OR old.file_size IS NOT new.file_size
BEGIN
    UPDATE uploads SET file_row_name = new.file_name, file_row_size = new.file_size
    WHERE file_id = new.id;
    UPDATE monitoring_files SET file_row_name = new.file_name, file_row_size = new.file_size
    WHERE file_id = new.id;
END;
)sql";
}

// The statistics' figures per target and status, kept by triggers in the transaction of each
// write, so a poll reads a few rows instead of every verdict and upload of the folder.
// 'verdicts': verdict rows with a file size; 'monitored': uploads of a monitoring; 'judged':
// uploads that have a verdict row for their file and target. Rows left at zero stay.
constexpr std::string_view kMonitorStatsCounts = R"sql(
CREATE TABLE IF NOT EXISTS monitor_stats_counts (
    scope TEXT NOT NULL,
    target_id TEXT NOT NULL,
    status TEXT NOT NULL,
    files INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    PRIMARY KEY (scope, target_id, status)
) WITHOUT ROWID;
)sql";

// Adds `files` and `bytes` (negative to take away) to a scope's row when `when` holds; with
// `from` and `group`, one row per group of the rows read.
std::string bump_count(std::string_view scope, std::string_view target, std::string_view status,
                       std::string_view files, std::string_view bytes, std::string_view when,
                       std::string_view from = "", std::string_view group = "") {
  // `scope` is put in as a quoted literal, while the other arguments are SQL expressions evaluated
  // inside the trigger. excluded.files is the change, not a new total: a row at 5 files meeting -1
  // becomes 4. Without an existing row the change itself is inserted, which is why counting must
  // begin from filled rows. The WHERE must stay even if it were trivial, because after a bare
  // SELECT SQLite's parser can take ON CONFLICT for a join condition.
  return fmt::format(
      "    INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)\n"
      "    SELECT '{}', {}, {}, {}, {}{} WHERE {}{}\n"
      "    ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files,\n"
      "        bytes = bytes + excluded.bytes;\n",
      scope, target, status, files, bytes, from, when, group);
}

// EXISTS yields one yes or no, so an upload enters 'judged' once at most. An upload with a NULL
// file_id matches nothing and stays out.
std::string has_verdict(std::string_view row) {
  return fmt::format(
      "EXISTS (SELECT 1 FROM monitoring_files v WHERE v.file_id = {0}.file_id AND "
      "v.target_id = {0}.target_id)",
      row);
}

// One upload counted (sign "+") or taken away ("-") in both of its scopes.
std::string bump_upload(std::string_view row, std::string_view sign) {
  // `row` is "new" or "old", and the sign goes straight before the value, giving "+1" or
  // "-old.file_size". A monitored 500-byte upload moving from 'uploading' to 'done' gets -1 and
  // -500 on the first status, then +1 and +500 on the second. The bytes are the upload's own
  // file_size, not the copy from files.
  const std::string target = fmt::format("{}.target_id", row);
  const std::string status = fmt::format("{}.status", row);
  const std::string files = fmt::format("{}1", sign);
  const std::string bytes = fmt::format("{}{}.file_size", sign, row);
  // The verdict is looked up when the trigger runs. If a file's deletion removes both its upload
  // and its verdict, the order does not matter: whichever goes first takes the upload out of
  // 'judged', and the second finds no partner left.
  return bump_count("monitored", target, status, files, bytes,
                    fmt::format("{}.monitoring_id IS NOT NULL", row)) +
         bump_count("judged", target, status, files, bytes, has_verdict(row));
}

// One verdict row counted or taken away, with the uploads it makes 'judged'.
std::string bump_verdict(std::string_view row, std::string_view sign) {
  // Changes the 'verdicts' scope alone; the uploads affected by a verdict are handled by
  // bump_judged_uploads. The condition on file_row_size matches the one in the fill, and the two
  // must stay alike or a recount would give other figures than the triggers.
  return bump_count("verdicts", fmt::format("{}.target_id", row), fmt::format("{}.status", row),
                    fmt::format("{}1", sign), fmt::format("{}{}.file_row_size", sign, row),
                    fmt::format("{}.file_row_size IS NOT NULL", row));
}

// One statement moves all uploads of the verdict's file and target, one count row per status: a
// 'done' and a 'failed' upload of 300 bytes each give two rows of 1 and 300. GROUP BY also covers
// the case without uploads, since it then returns no row, where a plain aggregate would return one
// with a NULL target and break the NOT NULL column.
std::string bump_judged_uploads(std::string_view row, std::string_view sign) {
  return bump_count("judged", "u.target_id", "u.status", fmt::format("{}COUNT(*)", sign),
                    fmt::format("{}SUM(u.file_size)", sign),
                    fmt::format("u.file_id = {0}.file_id AND u.target_id = {0}.target_id", row),
                    " FROM uploads u", " GROUP BY u.status");
}

// A row here only inside the transaction of a writer that counts its own inserts of uploads
// and verdicts and writes the sums once before its commit (an intake batch): the insert triggers
// then stand aside. Nothing else ever sees the row, and a rollback takes it away.
constexpr std::string_view kCountsHeld =
    "CREATE TABLE IF NOT EXISTS counts_held (held INTEGER PRIMARY KEY);\n";
// Tested by the insert triggers for uploads and for sized verdicts. Update and delete triggers do
// not test it and go on counting while a writer holds, so such a writer must add up its inserts
// alone and leave later changes of those rows to the triggers.
constexpr std::string_view kNotHeld = "NOT EXISTS (SELECT 1 FROM counts_held)";

// `body` must end in a complete statement with its line break, because END follows at once. An
// empty `when` gives a trigger that fires for each row of the event. Since the trigger is made
// with IF NOT EXISTS, a changed body does not reach a database that already has the name until the
// old one is dropped.
std::string count_trigger(std::string_view name, std::string_view event, std::string_view when,
                          const std::string& body) {
  return fmt::format("CREATE TRIGGER IF NOT EXISTS {} AFTER {}{}\nBEGIN\n{}END;\n", name, event,
                     when.empty() ? "" : fmt::format("\nWHEN {}", when), body);
}

// Changes are handled as "take away old, add new", so a row that moves between targets or statuses
// needs no special case. The WHEN conditions keep writes that alter no counted value from touching
// the count table at all.
std::string monitor_stats_triggers_sql() {
  const auto& trigger = count_trigger;
  // Here monitoring_id matters only as NULL or not, because the figures are per target: a change
  // from 3 to 7 counts nothing, a change from 3 to NULL takes the upload out of 'monitored'. A
  // verdict's update is split over two triggers because 'judged' depends on the verdict existing
  // for a file and target, not on its status; only a move of target_id or file_id has to recount
  // uploads.
  return trigger("uploads_stats_insert", "INSERT ON uploads", kNotHeld, bump_upload("new", "+")) +
         trigger("uploads_stats_delete", "DELETE ON uploads", "", bump_upload("old", "-")) +
         trigger("uploads_stats_update",
                 "UPDATE OF status, file_size, target_id, monitoring_id, file_id ON uploads",
                 "old.status IS NOT new.status OR old.file_size IS NOT new.file_size OR "
                 "old.target_id IS NOT new.target_id OR old.file_id IS NOT new.file_id OR "
                 "(old.monitoring_id IS NULL) != (new.monitoring_id IS NULL)",
                 bump_upload("old", "-") + bump_upload("new", "+")) +
         trigger("monitoring_files_stats_insert", "INSERT ON monitoring_files",
                 fmt::format("new.file_row_size IS NOT NULL AND {}", kNotHeld),
                 bump_verdict("new", "+")) +
         // The uploads a new verdict makes 'judged' are counted here even while held.
         trigger("monitoring_files_judged_insert", "INSERT ON monitoring_files", "",
                 bump_judged_uploads("new", "+")) +
         trigger("monitoring_files_stats_delete", "DELETE ON monitoring_files", "",
                 bump_verdict("old", "-") + bump_judged_uploads("old", "-")) +
         trigger("monitoring_files_stats_update",
                 "UPDATE OF status, file_row_size, target_id, file_id ON monitoring_files",
                 "old.status IS NOT new.status OR old.file_row_size IS NOT new.file_row_size OR "
                 "old.target_id IS NOT new.target_id OR old.file_id IS NOT new.file_id",
                 bump_verdict("old", "-") + bump_verdict("new", "+")) +
         trigger("monitoring_files_stats_move", "UPDATE OF target_id, file_id ON monitoring_files",
                 "old.target_id IS NOT new.target_id OR old.file_id IS NOT new.file_id",
                 bump_judged_uploads("old", "-") + bump_judged_uploads("new", "+"));
}

// 'completed': uploads that reached 'done', per target and origin (status 'monitored' or
// 'manual'), raised by each completion and never taken away: clearing the finished rows leaves
// what was sent.
std::string completed_uploads_triggers_sql() {
  // The status column of this scope holds the origin, not an upload status, so sums over
  // monitor_stats_counts must filter by scope. A manual 700-byte upload that finishes adds 1 and
  // 700 to ('completed', its target, 'manual'). The count table has no foreign key, so deleting an
  // upload or its target does not lower these figures.
  const std::string bump =
      bump_count("completed", "new.target_id",
                 "CASE WHEN new.monitoring_id IS NULL THEN 'manual' ELSE 'monitored' END", "1",
                 "new.file_size", "new.status = 'done'");
  // Completion can arrive as an update or as a row inserted already 'done', hence two triggers.
  // Writing 'done' over 'done' is not a new completion and is kept out by the test on old.status.
  // Neither trigger tests counts_held, so a holding writer must not add 'completed' figures
  // itself.
  return "CREATE TRIGGER IF NOT EXISTS uploads_completed AFTER UPDATE OF status ON uploads\n"
         "WHEN new.status = 'done' AND old.status IS NOT 'done'\nBEGIN\n" +
         bump +
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS uploads_completed_insert AFTER INSERT ON uploads\n"
         "WHEN new.status = 'done'\nBEGIN\n" +
         bump + "END;\n";
}

// The completions of a database counted before them: its 'done' rows, once.
constexpr std::string_view kCompletedUploadsFill = R"sql(
DELETE FROM monitor_stats_counts WHERE scope = 'completed';
INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
SELECT 'completed', target_id, CASE WHEN monitoring_id IS NULL THEN 'manual' ELSE 'monitored' END,
    COUNT(*), SUM(file_size)
FROM uploads WHERE status = 'done' GROUP BY 2, 3;
)sql";

// Every figure counted again from the rows.
constexpr std::string_view kMonitorStatsFill = R"sql(
DELETE FROM monitor_stats_counts;
INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
SELECT 'verdicts', target_id, status, COUNT(*), SUM(file_row_size) FROM monitoring_files
WHERE file_row_size IS NOT NULL GROUP BY target_id, status;
INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
SELECT 'monitored', target_id, status, COUNT(*), SUM(file_size) FROM uploads
WHERE monitoring_id IS NOT NULL GROUP BY target_id, status;
INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
SELECT 'judged', u.target_id, u.status, COUNT(*), SUM(u.file_size) FROM uploads u
WHERE EXISTS (SELECT 1 FROM monitoring_files v WHERE v.file_id = u.file_id AND v.target_id = u.target_id)
GROUP BY u.target_id, u.status;
)sql";

// The queue's counts per target, monitoring (0 for a manual upload) and status, kept by
// triggers as the statistics' are: `files` every upload, `listed` those with a `files` row (the
// pages' rows), `bytes` the listed rows' sizes. Rows left at zero stay.
constexpr std::string_view kUploadCounts = R"sql(
CREATE TABLE IF NOT EXISTS upload_counts (
    target_id TEXT NOT NULL,
    monitoring_id INTEGER NOT NULL,
    status TEXT NOT NULL,
    files INTEGER NOT NULL,
    listed INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    PRIMARY KEY (target_id, monitoring_id, status)
) WITHOUT ROWID;
)sql";

// The IS NOT NULL test yields 1 or 0 and takes the sign. A manual pending upload of 2000 bytes
// adds files 1, listed 1 and bytes 2000 under monitoring 0; without a files row it adds 1, 0 and
// 0. Zero can stand for "no monitoring" because automatically assigned monitoring ids start at 1,
// and the key columns cannot hold NULL.
std::string bump_upload_counts(std::string_view row, std::string_view sign) {
  return fmt::format(
      "    INSERT INTO upload_counts (target_id, monitoring_id, status, files, listed, bytes)\n"
      "    VALUES ({0}.target_id, IFNULL({0}.monitoring_id, 0), {0}.status, {1}1,\n"
      "        {1}({0}.file_row_size IS NOT NULL), {1}IFNULL({0}.file_row_size, 0))\n"
      "    ON CONFLICT (target_id, monitoring_id, status) DO UPDATE SET\n"
      "        files = files + excluded.files, listed = listed + excluded.listed,\n"
      "        bytes = bytes + excluded.bytes;\n",
      row, sign);
}

// In contrast to the statistics, monitoring_id is part of the key here, so a change from 3 to 7
// does move the upload. The bytes come from file_row_size, so a file measured again changes these
// figures through its copy, while a change of the upload's own file_size does not.
std::string upload_counts_triggers_sql() {
  return count_trigger("uploads_counts_insert", "INSERT ON uploads", kNotHeld,
                       bump_upload_counts("new", "+")) +
         count_trigger("uploads_counts_delete", "DELETE ON uploads", "",
                       bump_upload_counts("old", "-")) +
         count_trigger("uploads_counts_update",
                       "UPDATE OF status, target_id, monitoring_id, file_row_size ON uploads",
                       "old.status IS NOT new.status OR old.target_id IS NOT new.target_id OR\n"
                       "    old.monitoring_id IS NOT new.monitoring_id OR\n"
                       "    old.file_row_size IS NOT new.file_row_size",
                       bump_upload_counts("old", "-") + bump_upload_counts("new", "+"));
}

// Must give the same figures as bump_upload_counts. COUNT(file_row_size) skips NULLs and so equals
// the listed rows; SUM over a group with no sizes is NULL, which the NOT NULL column would refuse
// without the outer IFNULL.
constexpr std::string_view kUploadCountsFill = R"sql(
DELETE FROM upload_counts;
INSERT INTO upload_counts (target_id, monitoring_id, status, files, listed, bytes)
SELECT target_id, IFNULL(monitoring_id, 0), status, COUNT(*), COUNT(file_row_size),
    IFNULL(SUM(file_row_size), 0)
FROM uploads GROUP BY target_id, IFNULL(monitoring_id, 0), status;
)sql";

// The references use SET NULL, so a log entry outlives the target, file, upload, monitoring or
// notification it speaks of. It names notifications, a table that create_all_tables makes later;
// SQLite accepts a reference to a table that does not exist yet, but needs it once rows are
// written with enforcement on.
constexpr std::string_view kLogs = R"sql(
CREATE TABLE IF NOT EXISTS logs (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    level TEXT NOT NULL CHECK (level IN ('debug', 'info', 'warning', 'error')),
    message TEXT NOT NULL,
    details TEXT,
    target_id TEXT REFERENCES targets(id) ON DELETE SET NULL,
    file_id INTEGER REFERENCES files(id) ON DELETE SET NULL,
    upload_id TEXT REFERENCES uploads(id) ON DELETE SET NULL,
    monitoring_id INTEGER REFERENCES monitorings(id) ON DELETE SET NULL,
    notification_id TEXT REFERENCES notifications(id) ON DELETE SET NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_logs_created_at ON logs (created_at);
CREATE INDEX IF NOT EXISTS idx_logs_level ON logs (level);
CREATE INDEX IF NOT EXISTS idx_logs_event_type ON logs (event_type);
-- An album's log, newest first, is walked here: sorting its rows (their details with them) took
-- seconds and hundreds of MB at 200,000 rows. It also finds a target's rows, as the one on
-- `target_id` alone did.
CREATE INDEX IF NOT EXISTS idx_logs_target_created ON logs (target_id, created_at);
DROP INDEX IF EXISTS idx_logs_target;
-- A deleted upload sets its log rows' reference to NULL: found here, not by a scan.
CREATE INDEX IF NOT EXISTS idx_logs_upload ON logs (upload_id);
)sql";

// One row per key, so storing a preference again must be an update or an upsert. The DEFAULT of
// updated_at applies on insert alone and no trigger refreshes it; the statement that changes a
// value has to set it.
constexpr std::string_view kPreferences = R"sql(
CREATE TABLE IF NOT EXISTS preferences (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// `data` must be valid JSON although no CHECK says so: the search triggers read it with
// json_extract, which raises an error on malformed text, and that error makes the insert or update
// of the notification fail as well.
constexpr std::string_view kNotifications = R"sql(
CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    notifiable_type TEXT,
    notifiable_id TEXT,
    data TEXT NOT NULL,
    target_id TEXT REFERENCES targets(id) ON DELETE SET NULL,
    upload_id TEXT REFERENCES uploads(id) ON DELETE SET NULL,
    read_at DATETIME,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_notifications_read_at ON notifications (read_at);
CREATE INDEX IF NOT EXISTS idx_notifications_target ON notifications (target_id);
CREATE INDEX IF NOT EXISTS idx_notifications_upload ON notifications (upload_id);
)sql";

// The index keeps its own copy of the text: these are the indexed columns and what each takes
// from a notification's data ({data}). The names of "$.files" are joined in array order
// (ordered sub-select, since group_concat takes no ORDER BY here). Each name is read from its
// own element: a lookup by path into the whole data looks the document up again per file, and a
// batch of many thousand files then held the write lock for minutes.
constexpr std::string_view kNotificationsFtsColumns =
    "title, message, error_details, target_name, file_names";
// The five expressions must stay in the order of kNotificationsFtsColumns, as they are paired by
// position. A missing key gives NULL. For "$.files", anything but an array gives NULL and an empty
// array gives ''. An element that is not an object yields a NULL name, which group_concat skips:
// [{"name":"a.jpg"}, 7, {"name":"b.jpg"}] becomes "a.jpg b.jpg".
constexpr std::string_view kNotificationsFtsTexts = R"sql(
        json_extract({data}, '$.title'),
        json_extract({data}, '$.message'),
        json_extract({data}, '$.error_details'),
        json_extract({data}, '$.target_name'),
        CASE WHEN json_type({data}, '$.files') = 'array' THEN
            COALESCE((SELECT group_concat(name, ' ') FROM (
                SELECT CASE WHEN f.type = 'object' THEN json_extract(f.value, '$.name') END AS name
                FROM json_each({data}, '$.files') AS f
                ORDER BY f.key)), '')
        END)sql";
// Present in the triggers that read each name from its element.
constexpr std::string_view kNotificationsFtsNameRead = "json_extract(f.value, '$.name')";

// The same expressions serve the triggers with "new.data" and the refill with "n.data", so a
// rebuilt index holds the text the triggers would have written.
std::string notifications_fts_texts(std::string_view data) {
  return fmt::format(fmt::runtime(kNotificationsFtsTexts), fmt::arg("data", data));
}

// The update trigger compares `data` alone, so marking a notification as read leaves the index
// untouched. notification_id is UNINDEXED: it is stored to lead back to the notification, but its
// text does not match searches.
std::string notifications_fts_sql() {
  return fmt::format(R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS notifications_fts USING fts5(
    notification_id UNINDEXED,
    title,
    message,
    error_details,
    target_name,
    file_names
);
CREATE TRIGGER IF NOT EXISTS notifications_fts_insert AFTER INSERT ON notifications
BEGIN
    INSERT INTO notifications_fts (notification_id, {columns})
    VALUES (new.id, {texts});
END;
CREATE TRIGGER IF NOT EXISTS notifications_fts_update AFTER UPDATE ON notifications
WHEN old.data IS NOT new.data
BEGIN
    UPDATE notifications_fts SET ({columns}) = ({texts})
    WHERE notification_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS notifications_fts_delete AFTER DELETE ON notifications
BEGIN
    DELETE FROM notifications_fts WHERE notification_id = old.id;
END;
)sql",
                     fmt::arg("columns", kNotificationsFtsColumns),
                     fmt::arg("texts", notifications_fts_texts("new.data")));
}

// The index filled again from every notification, as the insert trigger fills it.
std::string notifications_fts_refill_sql() {
  // Adds rows without looking for existing ones, and the index has no unique key to refuse a
  // second copy. It must therefore run on an emptied index, as rebuild_notifications_fts arranges.
  return fmt::format(
      "INSERT INTO notifications_fts (notification_id, {}) SELECT n.id, {} FROM notifications n",
      kNotificationsFtsColumns, notifications_fts_texts("n.data"));
}

// target_id is both key and reference, so a target has one row at most, and it goes when the
// target goes. expires_at starts as NULL, and NULL satisfies no comparison: a search for rows with
// expires_at before now passes over a row that was never given one.
constexpr std::string_view kTargetMetrics = R"sql(
CREATE TABLE IF NOT EXISTS target_metrics (
    target_id TEXT PRIMARY KEY REFERENCES targets(id) ON DELETE CASCADE,
    total_fotos INTEGER DEFAULT 0,
    total_videos INTEGER DEFAULT 0,
    total_vendas INTEGER DEFAULT 0,
    numero_fotos_vendidas INTEGER DEFAULT 0,
    numero_videos_vendidos INTEGER DEFAULT 0,
    total_visitas INTEGER DEFAULT 0,
    total_pastas_fotos INTEGER DEFAULT 0,
    total_pastas_videos INTEGER DEFAULT 0,
    venda_total_cents INTEGER DEFAULT 0,
    venda_total_geral_cents INTEGER DEFAULT 0,
    ticket_medio_cents INTEGER DEFAULT 0,
    has_comissao INTEGER DEFAULT 0,
    last_synced_at DATETIME,
    expires_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_target_metrics_expires_at ON target_metrics (expires_at);
CREATE INDEX IF NOT EXISTS idx_target_metrics_synced ON target_metrics (last_synced_at);
)sql";

// The key keeps one row per version, so recording a version twice conflicts instead of leaving two
// dates. Versions are TEXT and sort as such: '10' comes before '9' unless they are padded.
constexpr std::string_view kSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
    version TEXT PRIMARY KEY,
    applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Keyed by content, not by path: two files with the same checksum share one row. Seeing a checksum
// again has to update last_seen_at, since a second insert meets the UNIQUE constraint.
constexpr std::string_view kFilesDedupe = R"sql(
CREATE TABLE IF NOT EXISTS files_dedupe (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    checksum TEXT NOT NULL UNIQUE,
    size INTEGER NOT NULL,
    last_seen_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_files_dedupe_checksum ON files_dedupe (checksum);
CREATE INDEX IF NOT EXISTS idx_files_dedupe_size ON files_dedupe (size);
)sql";

// External-content index keyed by the implicit row id; the 'delete' command must get the exact
// old values or the index drifts.
constexpr std::string_view kSystemLogs = R"sql(
CREATE TABLE IF NOT EXISTS system_logs (
    id TEXT PRIMARY KEY,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    level INTEGER NOT NULL CHECK (level >= 0 AND level <= 3),
    message TEXT NOT NULL,
    correlation_id TEXT,
    user_id TEXT,
    error_name TEXT,
    error_message TEXT,
    error_stack TEXT,
    context_service TEXT DEFAULT 'tovrel-uploader',
    context_function TEXT,
    context_file TEXT,
    context_line INTEGER,
    metadata TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_system_logs_timestamp ON system_logs (timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_system_logs_level ON system_logs (level);
CREATE INDEX IF NOT EXISTS idx_system_logs_correlation ON system_logs (correlation_id);
CREATE INDEX IF NOT EXISTS idx_system_logs_user ON system_logs (user_id);
CREATE VIRTUAL TABLE IF NOT EXISTS system_logs_fts USING fts5(
    message,
    error_message,
    content='system_logs',
    content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS system_logs_ai AFTER INSERT ON system_logs
BEGIN
    INSERT INTO system_logs_fts (rowid, message, error_message)
    VALUES (new.rowid, new.message, new.error_message);
END;
CREATE TRIGGER IF NOT EXISTS system_logs_ad AFTER DELETE ON system_logs
BEGIN
    INSERT INTO system_logs_fts (system_logs_fts, rowid, message, error_message)
    VALUES ('delete', old.rowid, old.message, old.error_message);
END;
CREATE TRIGGER IF NOT EXISTS system_logs_au AFTER UPDATE ON system_logs
BEGIN
    INSERT INTO system_logs_fts (system_logs_fts, rowid, message, error_message)
    VALUES ('delete', old.rowid, old.message, old.error_message);
    INSERT INTO system_logs_fts (rowid, message, error_message)
    VALUES (new.rowid, new.message, new.error_message);
END;
)sql";

// dedupe_key alone decides what counts as the same event; user_id and signature are plain columns
// with a non-unique index. A repeat therefore has to update the existing row, and suppressed_count
// starts at 0 for the first one.
constexpr std::string_view kSentryEventDedupe = R"sql(
CREATE TABLE IF NOT EXISTS sentry_event_dedupe (
    dedupe_key TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    source TEXT NOT NULL,
    signature TEXT NOT NULL,
    first_message TEXT,
    first_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    suppressed_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sentry_event_dedupe_user_signature ON sentry_event_dedupe (user_id, signature);
CREATE INDEX IF NOT EXISTS idx_sentry_event_dedupe_last_seen ON sentry_event_dedupe (last_seen_at);
)sql";

// A local path has one row per target but two sets of remote ids, for photos and for videos, and
// either remote id may still be NULL while the other is known. target_id carries no REFERENCES
// clause, so deleting a target does not remove its folder rows.
constexpr std::string_view kTargetFolders = R"sql(
CREATE TABLE IF NOT EXISTS target_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    target_id TEXT NOT NULL,
    local_path TEXT NOT NULL,
    nome TEXT NOT NULL,
    remote_id_foto INTEGER,
    remote_id_video INTEGER,
    id_pai_foto INTEGER DEFAULT 0,
    id_pai_video INTEGER DEFAULT 0,
    ordem INTEGER DEFAULT 0,
    quantidade_fotos INTEGER DEFAULT 0,
    quantidade_videos INTEGER DEFAULT 0,
    synced_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (target_id, local_path)
);
CREATE INDEX IF NOT EXISTS idx_target_folders_lookup ON target_folders (target_id, local_path);
CREATE INDEX IF NOT EXISTS idx_target_folders_remote_foto ON target_folders (target_id, remote_id_foto);
CREATE INDEX IF NOT EXISTS idx_target_folders_remote_video ON target_folders (target_id, remote_id_video);
)sql";

// started_at and last_activity_at have no default, so the inserting statement must supply both.
// The index on is_active is not unique: the schema allows several active sessions, and closing an
// earlier one is up to the writer. Deleting a session takes its session_metrics with it.
constexpr std::string_view kSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    started_at DATETIME NOT NULL,
    ended_at DATETIME,
    is_active INTEGER NOT NULL DEFAULT 1,
    last_activity_at DATETIME NOT NULL,
    inactivity_timeout_minutes INTEGER NOT NULL DEFAULT 15,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sessions_active ON sessions (is_active);
CREATE INDEX IF NOT EXISTS idx_sessions_started ON sessions (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_ended ON sessions (ended_at);
)sql";

// The UNIQUE pair gives one running total per session and target, and the counters start at 0 so
// that an upsert can add to them. avg_speed_bytes_per_sec stays NULL until it is written, which
// keeps "not measured" apart from a speed of 0. Rows go with either their session or their target.
constexpr std::string_view kSessionMetrics = R"sql(
CREATE TABLE IF NOT EXISTS session_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL REFERENCES targets(id) ON DELETE CASCADE,
    photos_uploaded INTEGER NOT NULL DEFAULT 0,
    videos_uploaded INTEGER NOT NULL DEFAULT 0,
    files_discovered INTEGER NOT NULL DEFAULT 0,
    files_ignored INTEGER NOT NULL DEFAULT 0,
    files_failed INTEGER NOT NULL DEFAULT 0,
    folders_created INTEGER NOT NULL DEFAULT 0,
    bytes_transferred INTEGER NOT NULL DEFAULT 0,
    total_upload_time_ms INTEGER NOT NULL DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (session_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_session_metrics_session ON session_metrics (session_id);
CREATE INDEX IF NOT EXISTS idx_session_metrics_target ON session_metrics (target_id);
CREATE INDEX IF NOT EXISTS idx_session_metrics_created ON session_metrics (created_at DESC);
)sql";

// Independent of the sessions table; upload_session_targets and upload_metrics refer to this one.
// An open session is one whose ended_at is NULL, and idx_upload_sessions_active holds just those
// rows, so finding it does not read the finished ones.
constexpr std::string_view kUploadSessions = R"sql(
CREATE TABLE IF NOT EXISTS upload_sessions (
    id TEXT PRIMARY KEY,
    started_at DATETIME NOT NULL,
    ended_at DATETIME,
    duration_ms INTEGER,
    total_files_uploaded INTEGER DEFAULT 0,
    total_files_failed INTEGER DEFAULT 0,
    total_bytes_uploaded INTEGER DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    min_speed_bytes_per_sec REAL,
    max_speed_bytes_per_sec REAL,
    avg_workers REAL,
    min_workers INTEGER,
    max_workers INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_started ON upload_sessions (started_at DESC);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_ended ON upload_sessions (ended_at);
CREATE INDEX IF NOT EXISTS idx_upload_sessions_active ON upload_sessions (ended_at) WHERE ended_at IS NULL;
)sql";

// target_id is not a foreign key and target_name is stored beside it, so the history of a session
// stays readable after the target is deleted. The rows go with their session. One row per session
// and target means that further uploads must be added to it.
constexpr std::string_view kUploadSessionTargets = R"sql(
CREATE TABLE IF NOT EXISTS upload_session_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES upload_sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL,
    target_name TEXT,
    files_uploaded INTEGER DEFAULT 0,
    files_failed INTEGER DEFAULT 0,
    bytes_uploaded INTEGER DEFAULT 0,
    avg_speed_bytes_per_sec REAL,
    min_speed_bytes_per_sec REAL,
    max_speed_bytes_per_sec REAL,
    UNIQUE (session_id, target_id)
);
CREATE INDEX IF NOT EXISTS idx_upload_session_targets_session ON upload_session_targets (session_id);
CREATE INDEX IF NOT EXISTS idx_upload_session_targets_target ON upload_session_targets (target_id);
)sql";

// The status words differ from those of uploads: a finished transfer is 'success' here, and 'done'
// would violate the CHECK. upload_id and target_id are not foreign keys, so the figures remain
// after the upload is cleared; they do go with the upload session when they name one.
constexpr std::string_view kUploadMetrics = R"sql(
CREATE TABLE IF NOT EXISTS upload_metrics (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    upload_id TEXT NOT NULL,
    session_id TEXT REFERENCES upload_sessions(id) ON DELETE CASCADE,
    target_id TEXT NOT NULL,
    worker_id INTEGER NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    media_type TEXT,
    upload_started_at DATETIME NOT NULL,
    upload_completed_at DATETIME NOT NULL,
    duration_ms INTEGER NOT NULL,
    bytes_uploaded INTEGER NOT NULL,
    speed_bytes_per_sec REAL NOT NULL,
    retries INTEGER DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_session ON upload_metrics (session_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_target ON upload_metrics (target_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_upload ON upload_metrics (upload_id);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_status ON upload_metrics (status);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_created ON upload_metrics (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_upload_metrics_session_target ON upload_metrics (session_id, target_id);
)sql";

}  // namespace

// The creators below can be called on their own and again. Most just pair a batch with its name
// for the error text; those for uploads, the two count tables and the notification index do more
// and depend on other tables being there.
SchemaResult create_targets_table(Connection& c) { return run_batch(c, "targets", kTargets); }
SchemaResult create_target_midias_table(Connection& c) {
  return run_batch(c, "target_midias", kTargetMidias);
}
SchemaResult create_files_table(Connection& c) { return run_batch(c, "files", kFiles); }
SchemaResult create_monitorings_table(Connection& c) {
  return run_batch(c, "monitorings", kMonitorings);
}
SchemaResult create_monitoring_files_table(Connection& c) {
  return run_batch(c, "monitoring_files", kMonitoringFiles);
}
SchemaResult create_uploads_table(Connection& c) {
  // The second batch also puts triggers on files and monitoring_files, and SQLite refuses a
  // trigger on a table that does not exist. Both must therefore be created before this is called.
  if (auto r = run_batch(c, "uploads", kUploads); !r) return r;
  return run_batch(c, "uploads", file_row_copies_sql());
}
namespace {
// A kept-counts table is filled from the rows already there, in the transaction that creates it
// and its triggers, so no write falls between the count and the first trigger.
SchemaResult run_in_savepoint(Connection& c, std::string_view name, const std::string& sql) {
  // A savepoint rather than BEGIN, because BEGIN fails inside an open transaction, while a
  // savepoint nests in one or starts one by itself.
  if (auto r = run_batch(c, name, fmt::format("SAVEPOINT {}", name)); !r) return r;
  auto done = run_batch(c, name, sql);
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE after it is
  // needed to end it. The result of this clean-up is dropped so that the caller gets the error
  // that caused it.
  if (!done) {
    (void)c.execute_batch(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name));
    return done;
  }
  // When the savepoint is the outermost one, RELEASE is the commit and can fail itself, so its
  // result is the result of the whole run.
  return run_batch(c, name, fmt::format("RELEASE {}", name));
}

// The insert triggers of a database kept before they could stand aside for a holding writer,
// dropped so that they are made again (their counts are the same).
std::expected<std::string, std::string> drops_of_unheld_insert_triggers(Connection& c,
                                                                        std::string_view names) {
  // sqlite_master keeps the text a trigger was created with, so a definition that does not mention
  // counts_held is one without the stand-aside test. Triggers that do not exist yet give no row.
  // `names` is put into the SQL as it is and has to be a list of quoted literals.
  auto unheld = c.query_map<std::string>(
      fmt::format("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name IN ({}) "
                  "AND instr(sql, 'counts_held') = 0",
                  names),
      {}, [](const Row& row) { return row.get<std::string>(0); });
  if (!unheld)
    return std::unexpected("Erro ao verificar gatilhos de contagem: " + unheld.error().message);
  std::string drops;
  // An empty result means that nothing needs replacing; create_counted_table relies on this to
  // tell its two cases for an existing table apart.
  for (const auto& name : *unheld) drops += fmt::format("DROP TRIGGER {};\n", name);
  return drops;
}

// `insert_triggers` (quoted, comma-separated) are the table's triggers that stand aside.
SchemaResult create_counted_table(Connection& c, std::string_view table, const std::string& create,
                                  const std::string& triggers, std::string_view fill,
                                  std::string_view insert_triggers) {
  // counts_held comes first on each path below. The insert triggers read it in their WHEN, so
  // without the table an insert into uploads would fail.
  const std::string held(kCountsHeld);
  // An existing count table is not filled again, since its triggers have kept it up to date. With
  // no old trigger to drop, the batch merely creates what is absent.
  if (table_exists(c, table)) {
    auto drops = drops_of_unheld_insert_triggers(c, insert_triggers);
    if (!drops) return std::unexpected(std::move(drops.error()));
    if (drops->empty()) return run_batch(c, table, held + triggers);
    // Dropping and creating again share one savepoint, so no other connection can insert a row in
    // between that would go uncounted.
    return run_in_savepoint(c, table, held + *drops + triggers);
  }
  // The triggers are in place before the fill, and the fill empties the table before it counts, so
  // rows are counted once. On failure the table is rolled back too, and the next start takes this
  // path again instead of finding an empty table and trusting it.
  return run_in_savepoint(c, table, held + create + triggers + std::string(fill));
}

// The completions' count is added to a database kept before it with the same care.
SchemaResult add_completed_uploads_count(Connection& c) {
  // The trigger, not the table, shows whether completions are counted, because
  // monitor_stats_counts is shared with the other scopes and may be older. The result has two
  // levels: an error if the query failed, and an empty optional if there is no such trigger.
  auto trigger = c.query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'uploads_completed'", {},
      [](const Row& row) { return row.get<std::int64_t>(0); });
  if (!trigger) {
    return std::unexpected("Erro ao verificar gatilho uploads_completed: " +
                           trigger.error().message);
  }
  // No fill once the trigger exists: it would replace the kept figures by a count of the present
  // 'done' rows and lose the completions whose uploads have been cleared. With 40 counted and 30
  // of them cleared, the figure would fall to 10.
  if (trigger->has_value())
    return run_batch(c, "monitor_stats_counts", completed_uploads_triggers_sql());
  return run_in_savepoint(c, "monitor_stats_counts",
                          completed_uploads_triggers_sql() + std::string(kCompletedUploadsFill));
}
}  // namespace
SchemaResult create_monitor_stats_counts_table(Connection& c) {
  // Must come before the completions are added, since the fill for a new table deletes the rows of
  // all scopes, 'completed' included. The quoted names are the triggers in this set that test
  // counts_held; one that gains the test must be added here, or older databases keep the former
  // version.
  if (auto r = create_counted_table(c, "monitor_stats_counts", std::string(kMonitorStatsCounts),
                                    monitor_stats_triggers_sql(), kMonitorStatsFill,
                                    "'uploads_stats_insert', 'monitoring_files_stats_insert'");
      !r) {
    return r;
  }
  return add_completed_uploads_count(c);
}
SchemaResult create_upload_counts_table(Connection& c) {
  // Needs uploads to exist with its file_row_size column, which both the triggers and the fill
  // read. Of the three triggers just the insert one stands aside, so it alone is named for
  // replacement.
  return create_counted_table(c, "upload_counts", std::string(kUploadCounts),
                              upload_counts_triggers_sql(), kUploadCountsFill,
                              "'uploads_counts_insert'");
}
SchemaResult create_logs_table(Connection& c) { return run_batch(c, "logs", kLogs); }
SchemaResult create_preferences_table(Connection& c) {
  return run_batch(c, "preferences", kPreferences);
}
SchemaResult create_notifications_table(Connection& c) {
  return run_batch(c, "notifications", kNotifications);
}
// Triggers written before the names were read per element are made again.
SchemaResult create_notifications_fts_table(Connection& c) {
  // The delete trigger is not examined because it reads no names from the data.
  for (std::string_view trigger : {"notifications_fts_insert", "notifications_fts_update"}) {
    auto definition = c.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {trigger},
        [](const Row& row) { return row.get<std::string>(0); });
    if (!definition) {
      return std::unexpected(
          fmt::format("Erro ao verificar gatilho {}: {}", trigger, definition.error().message));
    }
    // Nothing to drop if the trigger is absent or already holds the per-element read. The test is
    // a plain text search, so rewording that expression in kNotificationsFtsTexts without changing
    // kNotificationsFtsNameRead would have the triggers dropped and made again on each start.
    if (!*definition || (*definition)->find(kNotificationsFtsNameRead) != std::string::npos) {
      continue;
    }
    if (auto r = c.execute_batch(fmt::format("DROP TRIGGER IF EXISTS {}", trigger)); !r) {
      return std::unexpected(
          fmt::format("Erro ao recriar gatilho {}: {}", trigger, r.error().message));
    }
  }
  // Creates again what the loop dropped, since IF NOT EXISTS skips the objects still there. Text
  // already in the index is not touched.
  return run_batch(c, "notifications_fts", notifications_fts_sql());
}
SchemaResult create_target_metrics_table(Connection& c) {
  return run_batch(c, "target_metrics", kTargetMetrics);
}
SchemaResult create_schema_migrations_table(Connection& c) {
  return run_batch(c, "schema_migrations", kSchemaMigrations);
}
SchemaResult create_files_dedupe_table(Connection& c) {
  return run_batch(c, "files_dedupe", kFilesDedupe);
}
SchemaResult create_system_logs_table(Connection& c) {
  return run_batch(c, "system_logs", kSystemLogs);
}
SchemaResult create_sentry_event_dedupe_table(Connection& c) {
  return run_batch(c, "sentry_event_dedupe", kSentryEventDedupe);
}
SchemaResult create_target_folders_table(Connection& c) {
  return run_batch(c, "target_folders", kTargetFolders);
}
SchemaResult create_sessions_table(Connection& c) { return run_batch(c, "sessions", kSessions); }
SchemaResult create_session_metrics_table(Connection& c) {
  return run_batch(c, "session_metrics", kSessionMetrics);
}
SchemaResult create_upload_sessions_table(Connection& c) {
  return run_batch(c, "upload_sessions", kUploadSessions);
}
SchemaResult create_upload_session_targets_table(Connection& c) {
  return run_batch(c, "upload_session_targets", kUploadSessionTargets);
}
SchemaResult create_upload_metrics_table(Connection& c) {
  return run_batch(c, "upload_metrics", kUploadMetrics);
}

SchemaResult create_all_tables(Connection& conn) {
  using Create = SchemaResult (*)(Connection&);
  // The order carries dependencies: uploads follows files and monitoring_files because it puts
  // triggers on them, the two count tables follow the tables they count, and the notification
  // index follows notifications. A new table whose triggers or fill read another must be placed
  // after it; a mere foreign key does not require this.
  static constexpr Create kOrder[] = {
      create_targets_table,
      create_target_midias_table,
      create_files_table,
      create_monitorings_table,
      create_monitoring_files_table,
      create_uploads_table,
      create_monitor_stats_counts_table,
      create_logs_table,
      create_preferences_table,
      create_notifications_table,
      create_notifications_fts_table,
      create_target_metrics_table,
      create_schema_migrations_table,
      create_files_dedupe_table,
      create_system_logs_table,
      create_sentry_event_dedupe_table,
      create_target_folders_table,
      create_sessions_table,
      create_session_metrics_table,
      create_upload_sessions_table,
      create_upload_session_targets_table,
      create_upload_metrics_table,
      create_upload_counts_table,
  };
  // Stops at the first failure and leaves the tables made so far. Running it again is the way to
  // go on, as the creators pass over what exists.
  for (Create create : kOrder) {
    if (auto r = create(conn); !r) return r;
  }
  return {};
}

SchemaResult init_all_tables(const PoolHandle& pool, const std::string& user_id,
                             const ResetFn& reset) {
  // Columns come first because CREATE TABLE IF NOT EXISTS does not extend an existing table, while
  // the indexes and triggers created at the end name columns such as file_row_size and would fail
  // on a table without them.
  if (auto r = add_new_columns(pool); !r) return r;
  using Migration = SchemaResult (*)(const PoolHandle&, const std::string&, const ResetFn&);
  // The status migrations run before the creators, and a failure in the first keeps the second
  // from running.
  for (Migration migrate :
       {migrate_uploads_status_constraint, migrate_monitoring_files_status_constraint}) {
    auto r = migrate(pool, user_id, reset);
    if (r) continue;
    // DATABASE_RESET is a signal and is passed on without a prefix so that the caller can still
    // compare it. No tables are created on this path; the caller has to start the initialization
    // again. Other errors get the prefix and are meant to be read as text.
    if (r.error() == DATABASE_RESET) {
      telemetry::info("app::database::schema",
                      "[Database] Banco foi resetado, re-inicializando...");
      return r;
    }
    return std::unexpected("Erro na migration: " + r.error());
  }
  // Borrowed after the migrations, which get the pool itself, so this function holds no connection
  // while they run.
  auto conn = pool->get();
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  return create_all_tables(conn->get());
}

// Uses reset_database_text as the reset step; the longer form lets a caller supply another one.
SchemaResult init_all_tables(const PoolHandle& pool, const std::string& user_id) {
  return init_all_tables(pool, user_id, reset_database_text);
}

SchemaResult rebuild_system_logs_fts(Connection& conn) {
  // 'rebuild' is an FTS5 command written as an insert into the column named after the table. It
  // discards the index and reads system_logs again, which works because that table is the index's
  // external content.
  auto r = conn.execute_batch("INSERT INTO system_logs_fts (system_logs_fts) VALUES ('rebuild')");
  if (!r) return std::unexpected("Erro ao reconstruir system_logs_fts: " + r.error().message);
  return {};
}

SchemaResult rebuild_notifications_fts(Connection& conn) {
  // This index stores its own text, so FTS5's 'rebuild' would start from that copy and not from
  // notifications; it is emptied and refilled instead. The delete must come first or entries would
  // be doubled. No transaction is opened here, so a caller that needs both steps or neither must
  // hold one.
  for (const std::string& sql :
       {std::string("DELETE FROM notifications_fts"), notifications_fts_refill_sql()}) {
    if (auto r = conn.execute(sql); !r) {
      return std::unexpected("Erro ao reconstruir notifications_fts: " + r.error().message);
    }
  }
  return {};
}

}  // namespace tovrel::database
