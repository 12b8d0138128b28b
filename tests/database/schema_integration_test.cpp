/*
 * Opens a SQLite database in a fresh directory for each test, runs the schema creation on it and
 * checks what comes out. Structure is read back from `sqlite_master`; behaviour is checked by
 * writing rows and looking at what the constraints, foreign keys and triggers did. The fixture
 * leaves the schema unmade until a test calls `create()`, so a test can plant an older table
 * first, or rewind a finished schema and call it again as a later start would. The small query
 * helpers record a test failure when a query fails and return a fallback value, so a broken query
 * cannot pass unnoticed.
 */
#include "database/schema.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_dirs.hpp"

namespace tovrel::database {
namespace {

using Strings = std::vector<std::string>;

// Reads column 0 of each row as text, so a query that needs several columns has to join them with
// `||`. A failed query records a failure without stopping the test and gives an empty list; even a
// test that expects no rows is then marked as failed.
Strings strings(Connection& c, std::string_view sql, const Params& params = {}) {
  auto rows =
      c.query_map<std::string>(sql, params, [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? *rows : Strings{};
}

// The fallback of -1 is a value `count(*)` cannot give, so the caller's comparison fails as well
// as the check here. It serves for any query with a single integer result, such as a rowid.
std::int64_t count(Connection& c, std::string_view sql, const Params& params = {}) {
  auto n = c.query_scalar<std::int64_t>(sql, params);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n ? *n : -1;
}

struct SchemaTest : ::testing::Test {
  std::filesystem::path dir;
  Connection conn;

  // googletest skips the test body when a fatal assertion fails here, so tests may take an open
  // connection for granted. SQLite holds `foreign_keys` per connection and ignores a change to it
  // inside a transaction, so it is set right after opening. Without it the cascade test and the
  // unknown-target case would see no enforcement.
  void SetUp() override {
    dir = test::fresh_dir("schema");
    auto c = Connection::open(dir / "tovrel.db");
    ASSERT_TRUE(c.has_value());
    conn = std::move(*c);
    ASSERT_TRUE(conn.execute_batch(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
  }

  // A fatal assertion returns from this helper alone, not from the calling test, so after a
  // failure the test runs on against an incomplete schema. When several checks fail together, the
  // error text printed here is the one to read first.
  void create() {
    auto r = create_all_tables(conn);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Tables in creation order, without the full-text shadow tables.
  Strings tables() {
    // New entries in `sqlite_master` take the next higher rowid, so sorting by rowid gives the
    // order of creation.
    auto all = strings(conn, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
    Strings out;
    for (auto& name : all) {
      // The prefix test drops SQLite's own tables, such as `sqlite_sequence`. The second test
      // needs an underscore after `_fts`, so `notifications_fts` itself stays in the list while a
      // name like `notifications_fts_data` is left out.
      const bool shadow =
          name.rfind("sqlite_", 0) == 0 || (name.find("_fts_") != std::string::npos);
      if (!shadow) out.push_back(name);
    }
    return out;
  }

  // SQLite keeps the text of the CREATE statement much as it was written, spacing included, so
  // callers can search it for a fragment but must match it character for character. If the lookup
  // fails, the empty string contains no such fragment and the caller's own check fails too.
  std::string definition(const std::string& name) {
    auto sql =
        conn.query_scalar<std::string>("SELECT sql FROM sqlite_master WHERE name=?1", {name});
    EXPECT_TRUE(sql.has_value()) << name;
    return sql ? *sql : "";
  }
};

// Compared element by element, so a new table must be entered at the place where it is created,
// not just at the end. The failing-batch test leans on this order too: `uploads` comes before
// `logs`, and `preferences` comes right after it.
const Strings kCreationOrder = {"targets",
                                "target_midias",
                                "files",
                                "monitorings",
                                "monitoring_files",
                                "uploads",
                                "counts_held",
                                "monitor_stats_counts",
                                "logs",
                                "preferences",
                                "notifications",
                                "notifications_fts",
                                "target_metrics",
                                "schema_migrations",
                                "files_dedupe",
                                "system_logs",
                                "system_logs_fts",
                                "sentry_event_dedupe",
                                "target_folders",
                                "sessions",
                                "session_metrics",
                                "upload_sessions",
                                "upload_session_targets",
                                "upload_metrics",
                                "upload_counts"};

TEST_F(SchemaTest, NewDatabaseGetsEveryTableInCreationOrder) {
  create();
  EXPECT_EQ(tables(), kCreationOrder);
  // The two are `notifications_fts` and `system_logs_fts`. Their shadow tables are stored as
  // ordinary CREATE TABLE statements, so the pattern does not count them.
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM sqlite_master WHERE type='table' AND sql LIKE "
                  "'CREATE VIRTUAL TABLE%'"),
            2);
  // Sorted by rowid like the tables, so this pins the order in which a new database gets its
  // triggers. Moving a trigger to another creation step changes the list even when its text stays
  // the same.
  EXPECT_EQ(strings(conn, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY rowid"),
            (Strings{"uploads_file_row_insert",
                     "uploads_file_row_update",
                     "monitoring_files_file_row_insert",
                     "monitoring_files_file_row_update",
                     "files_row_copies",
                     "uploads_stats_insert",
                     "uploads_stats_delete",
                     "uploads_stats_update",
                     "monitoring_files_stats_insert",
                     "monitoring_files_judged_insert",
                     "monitoring_files_stats_delete",
                     "monitoring_files_stats_update",
                     "monitoring_files_stats_move",
                     "uploads_completed",
                     "uploads_completed_insert",
                     "notifications_fts_insert",
                     "notifications_fts_update",
                     "notifications_fts_delete",
                     "system_logs_ai",
                     "system_logs_ad",
                     "system_logs_au",
                     "uploads_counts_insert",
                     "uploads_counts_delete",
                     "uploads_counts_update"}));
  // The uploads indexes keep their order; the partial ones keep their conditions.
  EXPECT_EQ(strings(conn,
                    "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='uploads' "
                    "AND name LIKE 'idx_%' ORDER BY rowid"),
            (Strings{"idx_uploads_created_at",
                     "idx_uploads_status_created",
                     "idx_uploads_failed_retryable",
                     "idx_uploads_target_failed_retryable",
                     "idx_uploads_target_status",
                     "idx_uploads_status_target_file",
                     "idx_uploads_file_target_status",
                     "idx_uploads_target_path_status",
                     "idx_uploads_queue_pending_order",
                     "idx_uploads_page_name",
                     "idx_uploads_page_size",
                     "idx_uploads_done_name",
                     "idx_uploads_done_size",
                     "idx_uploads_done_progress",
                     "idx_uploads_done_progress_newest",
                     "idx_uploads_done_target_name",
                     "idx_uploads_done_target_size",
                     "idx_uploads_registered_unrecorded",
                     "idx_uploads_target_checksum",
                     "idx_uploads_open_target_name",
                     "idx_uploads_open_target_size"}));
  // SQLite uses a partial index only for queries whose conditions imply the index's own, so a
  // changed condition raises no error; the queries merely stop using the index. Entries that begin
  // with a column list pin the columns and their order as well, for example `(target_id,
  // file_name, id, status)`. Each text is looked for as a fragment of the stored definition, so a
  // change of spacing or a line break in the schema's SQL breaks the match.
  const std::vector<std::pair<std::string, std::string>> partial = {
      {"idx_uploads_status_created", "WHERE status IN ('pending', 'retrying')"},
      {"idx_uploads_failed_retryable", "WHERE status = 'failed'"},
      {"idx_uploads_target_failed_retryable", "WHERE status = 'failed'"},
      {"idx_uploads_queue_pending_order",
       "(status, updated_at, created_at) WHERE status = 'pending'"},
      {"idx_uploads_registered_unrecorded", "WHERE status = 'uploading' AND remote_id IS NOT NULL"},
      {"idx_uploads_target_checksum", "WHERE checksum IS NOT NULL"},
      {"idx_upload_sessions_active", "WHERE ended_at IS NULL"},
      {"idx_uploads_done_name", "WHERE status = 'done'"},
      {"idx_uploads_done_progress_newest", "(progress, id DESC, target_id, file_row_size)"},
      {"idx_uploads_done_target_size", "WHERE status = 'done'"},
      {"idx_uploads_open_target_name",
       "(target_id, file_name, id, status) WHERE status IN ('preparing', 'pending', 'uploading', "
       "'retrying')"},
      {"idx_uploads_open_target_size",
       "(target_id, file_size, id, status) WHERE status IN ('preparing', 'pending', 'uploading', "
       "'retrying')"},
  };
  for (const auto& [name, tail] : partial) {
    EXPECT_NE(definition(name).find(tail), std::string::npos) << name;
  }
  // Counts the named indexes of all tables together. Those SQLite makes itself for UNIQUE and
  // PRIMARY KEY start with `sqlite_autoindex_` and fall outside the pattern. The next test expects
  // the same 77, so adding or removing an index means changing both numbers.
  EXPECT_EQ(
      count(conn, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
      77);
  // A deleted upload's log and notification references are found by an index.
  EXPECT_NE(definition("idx_logs_upload").find("ON logs (upload_id)"), std::string::npos);
  EXPECT_NE(definition("idx_notifications_upload").find("ON notifications (upload_id)"),
            std::string::npos);
}

// Indexes an earlier build made, which wider ones or the key make redundant, go at the next
// opening; what a statement needs stays.
TEST_F(SchemaTest, RedundantIndexesOfAnEarlierBuildAreDropped) {
  // The first run supplies the tables; the older indexes are then laid over the finished schema to
  // imitate a database that still has them.
  create();
  const char* earlier[] = {
      "CREATE INDEX idx_monitoring_files_target ON monitoring_files (target_id)",
      "CREATE INDEX idx_monitoring_files_file_target ON monitoring_files (file_id, target_id)",
      "CREATE INDEX idx_monitoring_files_target_status ON monitoring_files (target_id, status)",
      "CREATE INDEX idx_uploads_status ON uploads (status)",
      "CREATE INDEX idx_uploads_target ON uploads (target_id)",
      "CREATE INDEX idx_uploads_file_id ON uploads (file_id)",
      "CREATE INDEX idx_uploads_remote_id ON uploads (remote_id)",
      "CREATE INDEX idx_logs_target ON logs (target_id)",
  };
  // These statements have no IF NOT EXISTS, so this step fails if the current schema still makes
  // one of the eight names itself. After the loop there are 77 + 8 = 85 named indexes.
  for (const char* sql : earlier) {
    ASSERT_TRUE(conn.execute_batch(sql)) << sql;
  }
  create();
  // The names here must stay in step with the array above. Zero shows that all eight are gone, and
  // the total of 77 after it shows that the clean-up took nothing else with it: 85 - 8 = 77.
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                  "('idx_monitoring_files_target', 'idx_monitoring_files_file_target', "
                  "'idx_monitoring_files_target_status', 'idx_uploads_status', "
                  "'idx_uploads_target', 'idx_uploads_file_id', 'idx_uploads_remote_id', "
                  "'idx_logs_target')"),
            0);
  EXPECT_EQ(
      count(conn, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
      77);
}

// The count insert triggers of a database kept before they could stand aside for a writer that
// counts its own inserts are made again at the next start, each table's set whole or not at all,
// and count as before.
TEST_F(SchemaTest, CountInsertTriggersOfAnOlderDatabaseAreMadeAgainWhole) {
  // Rewinds a finished schema to the older form, cuts one opening short, then lets the next one
  // succeed and writes rows to see that the remade triggers count correctly.
  create();
  // Four triggers are dropped but three are put back, because the older
  // `monitoring_files_stats_insert` did two jobs: it counted the verdict, and it counted as
  // `judged` the uploads already present for that file and target. The older
  // `uploads_stats_insert` covers the opposite order, an upload arriving after its verdict.
  // Between them a pair is counted once, whichever row comes first.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    DROP TRIGGER uploads_stats_insert;
    DROP TRIGGER monitoring_files_stats_insert;
    DROP TRIGGER monitoring_files_judged_insert;
    DROP TRIGGER uploads_counts_insert;
    DROP TABLE counts_held;
    CREATE TRIGGER uploads_stats_insert AFTER INSERT ON uploads
    BEGIN
        INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
        SELECT 'monitored', new.target_id, new.status, +1, +new.file_size WHERE new.monitoring_id IS NOT NULL
        ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files,
            bytes = bytes + excluded.bytes;
        INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
        SELECT 'judged', new.target_id, new.status, +1, +new.file_size WHERE EXISTS (SELECT 1 FROM monitoring_files v WHERE v.file_id = new.file_id AND v.target_id = new.target_id)
        ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files,
            bytes = bytes + excluded.bytes;
    END;
    CREATE TRIGGER monitoring_files_stats_insert AFTER INSERT ON monitoring_files
    BEGIN
        INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
        SELECT 'verdicts', new.target_id, new.status, +1, +new.file_row_size WHERE new.file_row_size IS NOT NULL
        ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files,
            bytes = bytes + excluded.bytes;
        INSERT INTO monitor_stats_counts (scope, target_id, status, files, bytes)
        SELECT 'judged', u.target_id, u.status, +COUNT(*), +SUM(u.file_size) FROM uploads u WHERE u.file_id = new.file_id AND u.target_id = new.target_id GROUP BY u.status
        ON CONFLICT (scope, target_id, status) DO UPDATE SET files = files + excluded.files,
            bytes = bytes + excluded.bytes;
    END;
    CREATE TRIGGER uploads_counts_insert AFTER INSERT ON uploads
    BEGIN
        INSERT INTO upload_counts (target_id, monitoring_id, status, files, listed, bytes)
        VALUES (new.target_id, IFNULL(new.monitoring_id, 0), new.status, +1,
            +(new.file_row_size IS NOT NULL), +IFNULL(new.file_row_size, 0))
        ON CONFLICT (target_id, monitoring_id, status) DO UPDATE SET
            files = files + excluded.files, listed = listed + excluded.listed,
            bytes = bytes + excluded.bytes;
    END;
  )sql"));
  // Gives each trigger as its name and a flag, 1 when its text mentions `counts_held` and 0 when
  // it does not. `uploads_stats_insert:0` is therefore the older form. A trigger that does not
  // exist is simply missing from the list.
  const auto triggers = [&] {
    return strings(conn,
                   "SELECT name || ':' || (instr(sql, 'counts_held') > 0) FROM sqlite_master "
                   "WHERE type = 'trigger' AND name IN ('uploads_stats_insert', "
                   "'monitoring_files_stats_insert', 'monitoring_files_judged_insert', "
                   "'uploads_counts_insert') ORDER BY name");
  };
  const Strings older = triggers();
  // Confirms the rewind before anything is tested on it. `monitoring_files_judged_insert` is
  // absent, since the older schema had no such trigger.
  ASSERT_EQ(older, (Strings{"monitoring_files_stats_insert:0", "uploads_counts_insert:0",
                            "uploads_stats_insert:0"}));

  // An opening cut in the statistics' step (a trigger that cannot be made) leaves that step's
  // triggers as they were.
  sqlite3_set_authorizer(
      conn.raw(),
      [](void*, int action, const char* name, const char*, const char*, const char*) {
        // For `SQLITE_CREATE_TRIGGER` the first text argument is the trigger's name; for other
        // actions it can be null, hence the check before the comparison. Denying makes preparing
        // that one CREATE TRIGGER fail, while all other statements go through.
        const bool refused = action == SQLITE_CREATE_TRIGGER && name != nullptr &&
                             std::string_view(name) == "monitoring_files_judged_insert";
        return refused ? SQLITE_DENY : SQLITE_OK;
      },
      nullptr);
  EXPECT_FALSE(create_all_tables(conn).has_value());
  // The authorizer belongs to the connection and stays until it is replaced. Left in place, it
  // would refuse the same trigger again in the `create()` further down.
  sqlite3_set_authorizer(conn.raw(), nullptr, nullptr);
  // In a new schema the two `_stats_insert` triggers are made before the refused one. A step that
  // kept its partial work could show them here as `:1`, or not at all if they had been dropped and
  // not yet remade.
  EXPECT_EQ(triggers(), older);
  // The failed step must also close its transaction; one left open would take in all the
  // statements that follow.
  EXPECT_FALSE(conn.in_transaction());

  create();
  // The three triggers that existed before now mention `counts_held`.
  // `monitoring_files_judged_insert` is back but keeps the flag 0, as its current text does not
  // name that table, so its presence is what shows the repair.
  EXPECT_EQ(triggers(),
            (Strings{"monitoring_files_judged_insert:0", "monitoring_files_stats_insert:1",
                     "uploads_counts_insert:1", "uploads_stats_insert:1"}));
  // The table was dropped during the rewind, so 0 says both that it exists again and that no hold
  // is left in it. Had it been missing, the helper would have returned -1.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM counts_held"), 0);
  // Written without a hold, the rows are counted by the triggers as before.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');
    INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/r', 'active');
    INSERT INTO files (id, directory_path, file_name, full_path, file_size) VALUES
        (1, '/r', 'a.jpg', '/r/a.jpg', 10), (2, '/r', 'b.jpg', '/r/b.jpg', 20);
    INSERT INTO uploads (id, target_id, file_id, monitoring_id, file_name, file_path, file_size, status)
        VALUES ('u1', 't1', 1, 1, 'a.jpg', '/r/a.jpg', 10, 'pending');
    INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, status) VALUES
        (1, 't1', 1, '/r', 'valid'), (2, 't1', 1, '/r', 'valid');
    INSERT INTO uploads (id, target_id, file_id, monitoring_id, file_name, file_path, file_size, status)
        VALUES ('u2', 't1', 2, 1, 'b.jpg', '/r/b.jpg', 20, 'preparing');
  )sql"));
  // u1 (10 bytes) is written before its verdict and u2 (20 bytes) after its own, so both orders
  // are covered. Both belong to monitoring 1 and give the `monitored` rows. `judged` needs an
  // upload and a verdict for the same file and target: u1 is added when its verdict arrives, u2 on
  // its own insert. The two verdicts add up to 2 files and 10 + 20 = 30 bytes.
  EXPECT_EQ(strings(conn,
                    "SELECT scope || ' ' || status || ' ' || files || ' ' || bytes FROM "
                    "monitor_stats_counts WHERE target_id = 't1' ORDER BY 1"),
            (Strings{"judged pending 1 10", "judged preparing 1 20", "monitored pending 1 10",
                     "monitored preparing 1 20", "verdicts valid 2 30"}));
  // The fields are status, files, listed and bytes. `listed` counts uploads whose `file_row_size`
  // is filled. The inserts above do not set that column, so a 1 here also shows that it was filled
  // from the file's row before or while counting.
  EXPECT_EQ(strings(conn,
                    "SELECT status || ' ' || files || ' ' || listed || ' ' || bytes FROM "
                    "upload_counts WHERE target_id = 't1' ORDER BY 1"),
            (Strings{"pending 1 1 10", "preparing 1 1 20"}));
}

TEST_F(SchemaTest, SecondRunChangesNothing) {
  create();
  ASSERT_TRUE(conn.execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A')"));
  // An index SQLite makes for a constraint has a NULL `sql`, and joining text with NULL gives
  // NULL, hence the `ifnull`. Keeping the rowid order lets the comparison notice an object that
  // was dropped and made again further down with the same text.
  const auto before = strings(conn,
                              "SELECT type || ':' || name || ':' || ifnull(sql, '') "
                              "FROM sqlite_master ORDER BY rowid");
  create();
  EXPECT_EQ(strings(conn,
                    "SELECT type || ':' || name || ':' || ifnull(sql, '') FROM sqlite_master "
                    "ORDER BY rowid"),
            before);
  // The row put in between the two runs is still there, so the second run did not empty or rebuild
  // `targets`.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM targets"), 1);
}

TEST_F(SchemaTest, FailingBatchNamesItsTableAndStops) {
  // An old activity log without `level`: its index cannot be made.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE logs (id TEXT PRIMARY KEY, created_at DATETIME)"));
  auto r = create_all_tables(conn);
  ASSERT_FALSE(r.has_value());
  // The message is made of a fixed Portuguese prefix, the name of the table whose batch failed,
  // and SQLite's own text. The whole string is compared, so a change in any of the three shows up
  // here.
  EXPECT_EQ(r.error(), "Erro ao criar logs: no such column: level");
  // Creation is not undone as a whole: `uploads`, made before `logs`, remains, and `preferences`,
  // next in `kCreationOrder`, is never reached. A later start therefore has to cope with a schema
  // that is partly made.
  auto made = tables();
  EXPECT_NE(std::find(made.begin(), made.end(), "uploads"), made.end());
  EXPECT_EQ(std::find(made.begin(), made.end(), "preferences"), made.end());
  // The statement before the failing one stays in effect.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name='idx_logs_created_at'"), 1);
}

TEST_F(SchemaTest, ChecksAndKeysRejectBadRows) {
  create();
  // With foreign keys on, parents must come before children. These rows are also the ones the
  // UNIQUE cases below collide with, such as the monitoring of `t1` and the pair `s1` and `t1`.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');
    INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES ('/p', 'a.jpg', '/p/a.jpg', 1);
    INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/p', 'active');
    INSERT INTO sessions (id, started_at, last_activity_at) VALUES ('s1', '2024-01-01', '2024-01-01');
    INSERT INTO session_metrics (session_id, target_id) VALUES ('s1', 't1');
    INSERT INTO upload_sessions (id, started_at) VALUES ('u1', '2024-01-01');
    INSERT INTO upload_session_targets (session_id, target_id) VALUES ('u1', 't1');
  )sql"));
  struct Case {
    std::string sql;
    std::string error;
  };
  // A case is meant to fail for the reason it names. The second `files` row repeats directory and
  // name but has another `full_path`, so the pair is what collides. The last case repeats the
  // target `t1` as well, yet the CHECK is reported, because SQLite tests CHECK constraints before
  // uniqueness.
  const std::vector<Case> cases = {
      {"INSERT INTO targets (id, type, name) VALUES ('t2', 'event', 'B')",
       "CHECK constraint failed"},
      {"INSERT INTO monitoring_files (file_id, target_id, root_path, status) VALUES (1, 't1', '/p', 'unknown')",
       "CHECK constraint failed"},
      {"INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress) "
       "VALUES ('a', 't1', 'a', '/a', 1, 'pending', 101)",
       "CHECK constraint failed"},
      {"INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, retries) "
       "VALUES ('a', 't1', 'a', '/a', 1, 'pending', -1)",
       "CHECK constraint failed"},
      {"INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
       "VALUES ('a', 't1', 'a', '/a', 1, 'queued')",
       "CHECK constraint failed"},
      {"INSERT INTO logs (id, event_type, level, message) VALUES ('l', 'x', 'warn', 'm')",
       "CHECK constraint failed"},
      {"INSERT INTO system_logs (id, level, message) VALUES ('s', 4, 'm')",
       "CHECK constraint failed"},
      {"INSERT INTO upload_metrics (upload_id, target_id, worker_id, file_name, file_size, "
       "upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, status) "
       "VALUES ('u', 't1', 1, 'a', 1, 'x', 'x', 1, 1, 1.0, 'done')",
       "CHECK constraint failed"},
      {"INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES ('/p', 'a.jpg', '/x', 1)",
       "UNIQUE constraint failed: files.directory_path, files.file_name"},
      {"INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/q', 'paused')",
       "UNIQUE constraint failed: monitorings.target_id"},
      {"INSERT INTO session_metrics (session_id, target_id) VALUES ('s1', 't1')",
       "UNIQUE constraint failed: session_metrics.session_id, session_metrics.target_id"},
      {"INSERT INTO upload_session_targets (session_id, target_id) VALUES ('u1', 't1')",
       "UNIQUE constraint failed: upload_session_targets.session_id, upload_session_targets.target_id"},
      {"INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
       "VALUES ('a', 'nobody', 'a', '/a', 1, 'pending')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO monitorings (target_id, root_path, status, access_bookmark_stale) VALUES ('t1', '/q', 'active', 2)",
       "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = conn.execute(c.sql);
    // Stops at the first row that gets in. Several cases reuse the upload id `a`, which works only
    // while each of them is rejected; one accepted row would make later cases fail for the wrong
    // reason.
    ASSERT_FALSE(r.has_value()) << c.sql;
    // Looks for a fragment, because SQLite appends the constraint's name or expression to a CHECK
    // message.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.sql << " -> " << r.error().message;
  }
  // The allowed neighbours of the rejected values pass.
  EXPECT_TRUE(conn.execute("INSERT INTO targets (id, type, name) VALUES ('t2', 'evento', 'B')"));
  EXPECT_TRUE(conn.execute(
      "INSERT INTO logs (id, event_type, level, message) VALUES ('l', 'x', 'warning', 'm')"));
  // 100 is the highest progress allowed, next to the rejected 101. The id `a` is still free since
  // all the earlier attempts with it were refused.
  EXPECT_TRUE(conn.execute(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress) "
      "VALUES ('a', 't1', 'a', '/a', 1, 'preparing', 100)"));
}

TEST_F(SchemaTest, DeletingATargetCascadesAndNullsReferences) {
  create();
  // Puts one row for `t1` into each table under test. The literal 1 used for the file and the
  // monitoring relies on both being the first rows of empty tables.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');
    INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES ('/p', 'a.jpg', '/p/a.jpg', 1);
    INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/p', 'active');
    INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path) VALUES (1, 't1', 1, '/p');
    INSERT INTO target_midias (target_id, file_name) VALUES ('t1', 'a.jpg');
    INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, monitoring_id)
      VALUES ('u1', 't1', 1, 'a.jpg', '/p/a.jpg', 1, 'pending', 1);
    INSERT INTO target_metrics (target_id) VALUES ('t1');
    INSERT INTO sessions (id, started_at, last_activity_at) VALUES ('s1', '2024-01-01', '2024-01-01');
    INSERT INTO session_metrics (session_id, target_id) VALUES ('s1', 't1');
    INSERT INTO target_folders (target_id, local_path, nome) VALUES ('t1', '/p', 'p');
    INSERT INTO notifications (id, type, data, target_id, upload_id) VALUES ('n1', 'completed', '{}', 't1', 'u1');
    INSERT INTO logs (id, event_type, level, message, target_id, upload_id, monitoring_id, notification_id, file_id)
      VALUES ('l1', 'upload.completed', 'info', 'm', 't1', 'u1', 1, 'n1', 1);
  )sql"));
  ASSERT_TRUE(conn.execute("DELETE FROM targets WHERE id = 't1'"));
  for (const char* table : {"target_midias", "monitorings", "monitoring_files", "uploads",
                            "target_metrics", "session_metrics"}) {
    // A table name cannot be a bound parameter, so it is joined into the SQL; the names come from
    // the fixed list above.
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // Folders outlive their target and keep the old `target_id`, unlike the tables in the loop.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM target_folders"), 1);
  // The notification itself stays. Its `upload_id` is cleared by a second step: deleting the
  // target deletes the upload, and that deletion clears the reference.
  EXPECT_EQ(
      count(conn,
            "SELECT count(*) FROM notifications WHERE target_id IS NULL AND upload_id IS NULL"),
      1);
  // References are cleared only where the row they point to has gone. The target, the upload and
  // the monitoring were deleted; the notification and the file were not, so `n1` and 1 remain.
  EXPECT_EQ(count(conn,
                  "SELECT count(*) FROM logs WHERE target_id IS NULL AND upload_id IS NULL AND "
                  "monitoring_id IS NULL AND notification_id = 'n1' AND file_id = 1"),
            1);
  // Sessions own their counters; upload sessions own targets and metrics.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'B');
    INSERT INTO session_metrics (session_id, target_id) VALUES ('s1', 't2');
    INSERT INTO upload_sessions (id, started_at) VALUES ('us', '2024-01-01');
    INSERT INTO upload_session_targets (session_id, target_id) VALUES ('us', 'gone');
    INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, file_size,
      upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, speed_bytes_per_sec, status)
      VALUES ('x', 'us', 'gone', 1, 'a', 1, 'a', 'b', 1, 1, 1.0, 'success');
    DELETE FROM sessions;
    DELETE FROM upload_sessions;
  )sql"));
  // The first counter row went with `t1`, so `t2` was added to leave one that only deleting the
  // session can remove. The target `gone` has no row in `targets`, yet both upload session tables
  // accept it even with foreign keys on, so their rows do not depend on a target's life.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM session_metrics"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM upload_session_targets"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM upload_metrics"), 0);
}

TEST_F(SchemaTest, NotificationIndexFollowsDataOnly) {
  create();
  // The third file has a size but no name. The expected text is the other three names in list
  // order, not sorted, with no extra space where the nameless one stood.
  const std::string data =
      R"({"title":"Envio concluído","message":"Tudo certo","error_details":"nada grave",)"
      R"("target_name":"Casamento","files":[{"name":"zeta.jpg"},{"name":"alfa.jpg"},{"size":3},{"name":"meio.jpg"}]})";
  ASSERT_TRUE(conn.execute(
      "INSERT INTO notifications (id, type, data) VALUES ('n1', 'completed', ?1)", {data}));
  ASSERT_TRUE(conn.execute("INSERT INTO notifications (id, type, data) VALUES ('n2', 'error', ?1)",
                           {std::string(R"({"title":"Outro","files":"não é lista"})")}));
  EXPECT_EQ(strings(conn, "SELECT file_names FROM notifications_fts WHERE notification_id='n1'"),
            Strings{"zeta.jpg alfa.jpg meio.jpg"});
  // Here `files` is a string and not a list, so the index stores NULL, which the checks below keep
  // apart from the empty text of a list without names.
  EXPECT_EQ(
      count(
          conn,
          "SELECT count(*) FROM notifications_fts WHERE notification_id='n2' AND file_names IS NULL"),
      1);
  // An empty list is no names, not an absent list.
  ASSERT_TRUE(conn.execute("INSERT INTO notifications (id, type, data) VALUES ('n3', 'error', ?1)",
                           {std::string(R"({"title":"Vazio","files":[]})")}));
  EXPECT_EQ(strings(conn, "SELECT file_names FROM notifications_fts WHERE notification_id='n3'"),
            Strings{""});
  ASSERT_TRUE(conn.execute("UPDATE notifications SET data = ?1 WHERE id = 'n2'",
                           {std::string(R"({"title":"Outro","files":[{"size":1}]})")}));
  // The update turns `files` into a list whose one element has no name. `group_concat` over no
  // names gives NULL, so the trigger has to turn that into an empty string itself; otherwise this
  // row would look as if it had no list.
  EXPECT_EQ(strings(conn, "SELECT file_names FROM notifications_fts WHERE notification_id='n2'"),
            Strings{""});
  // Joins back to `notifications`, so a hit counts only when the indexed id still belongs to a
  // stored notification.
  auto search = [&](const std::string& q) {
    return strings(
        conn,
        "SELECT n.id FROM notifications n JOIN notifications_fts f ON n.id = f.notification_id "
        "WHERE notifications_fts MATCH ?1 ORDER BY n.id",
        {q});
  };
  // The words are spread over the title, message, error details, target name and file names, so a
  // column left out of the index is noticed. `casamento` is stored as `Casamento`, which also
  // checks that case is ignored.
  for (const char* word : {"concluído", "certo", "grave", "casamento", "alfa", "meio"}) {
    EXPECT_EQ(search(word), Strings{"n1"}) << word;
  }
  // Marking read must not touch the index: a sentinel written into it survives.
  ASSERT_TRUE(conn.execute(
      "UPDATE notifications_fts SET title = 'sentinela' WHERE notification_id = 'n1'"));
  ASSERT_TRUE(conn.execute("UPDATE notifications SET read_at = CURRENT_TIMESTAMP WHERE id = 'n1'"));
  EXPECT_EQ(search("sentinela"), Strings{"n1"});
  ASSERT_TRUE(
      conn.execute("UPDATE notifications SET data = ?1 WHERE id = 'n1'",
                   {std::string(R"({"title":"Falha nova","files":[{"name":"beta.jpg"}]})")}));
  // A change of `data` rewrites the whole index row: the sentinel goes, and so do the names of the
  // earlier list.
  EXPECT_TRUE(search("sentinela").empty());
  EXPECT_TRUE(search("alfa").empty());
  EXPECT_EQ(search("falha"), Strings{"n1"});
  EXPECT_EQ(search("beta"), Strings{"n1"});
  ASSERT_TRUE(conn.execute("DELETE FROM notifications WHERE id = 'n1'"));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM notifications_fts WHERE notification_id='n1'"), 0);
  // Without a WHERE clause SQLite can empty a table without visiting its rows, but not when the
  // table has delete triggers, so the index is cleared row by row here too.
  ASSERT_TRUE(conn.execute("DELETE FROM notifications"));
  EXPECT_EQ(count(conn, "SELECT count(*) FROM notifications_fts"), 0);
}

// A database whose index triggers read each name by its path into the whole data gets the
// current triggers at the next start, and its index keeps the same names.
TEST_F(SchemaTest, NotificationIndexTriggersOfAnOlderDatabaseAreMadeAgain) {
  create();
  // Only the insert trigger is set back; the update trigger stays current. The older text reaches
  // a name through `f.fullkey` and never mentions `f.value`, which is the mark the loop below
  // looks for.
  ASSERT_TRUE(conn.execute_batch(R"sql(
    DROP TRIGGER notifications_fts_insert;
    CREATE TRIGGER notifications_fts_insert AFTER INSERT ON notifications
    BEGIN
        INSERT INTO notifications_fts (notification_id, title, message, error_details, target_name, file_names)
        VALUES (new.id, json_extract(new.data, '$.title'), json_extract(new.data, '$.message'),
            json_extract(new.data, '$.error_details'), json_extract(new.data, '$.target_name'),
            CASE WHEN json_type(new.data, '$.files') = 'array' THEN
                COALESCE((SELECT group_concat(name, ' ') FROM (
                    SELECT json_extract(new.data, f.fullkey || '.name') AS name
                    FROM json_each(new.data, '$.files') AS f ORDER BY f.key)), '')
            END);
    END;
  )sql"));
  create();
  for (const char* trigger : {"notifications_fts_insert", "notifications_fts_update"}) {
    EXPECT_NE(definition(trigger).find("f.value"), std::string::npos) << trigger;
  }
  // Elements that are no objects give no name, as a path lookup gave none.
  const std::string data =
      R"({"title":"Lote","files":["solto.jpg",{"name":"b.jpg"},7,{"name":{"x":1}},{"name":"a.jpg"}]})";
  ASSERT_TRUE(conn.execute(
      "INSERT INTO notifications (id, type, data) VALUES ('n1', 'completed', ?1)", {data}));
  // The bare string and the number 7 are skipped, and a name that is itself an object comes out as
  // its JSON text. A trigger working on `f.value` must check the element's type first:
  // `json_extract` on the plain text `solto.jpg` raises a malformed JSON error, which would make
  // the whole insert fail.
  EXPECT_EQ(strings(conn, "SELECT file_names FROM notifications_fts WHERE notification_id='n1'"),
            Strings{R"(b.jpg {"x":1} a.jpg)"});
  // One trigger each for insert, update and delete; the remake leaves no extra one behind under a
  // similar name.
  EXPECT_EQ(
      count(
          conn,
          "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'notifications_fts_%'"),
      3);
}

TEST_F(SchemaTest, SystemLogIndexTracksRowsAndSurvivesVacuum) {
  create();
  // Index and table are tied together by rowid alone, so the join leaves out a hit whose rowid no
  // longer has a log row.
  auto search = [&](const std::string& q) {
    return count(conn,
                 "SELECT count(*) FROM system_logs_fts f JOIN system_logs s ON s.rowid = f.rowid "
                 "WHERE system_logs_fts MATCH ?1",
                 {q});
  };
  // Row 7 alone gets an error message, so `cheio` must lead to exactly one rowid.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO system_logs (id, level, message, error_message) VALUES (?1, 2, ?2, ?3)",
        {"id-" + std::to_string(i), "mensagem numero" + std::to_string(i),
         i == 7 ? SqlValue("disco cheio") : SqlValue()}));
  }
  auto rowid = conn.query_scalar<std::int64_t>("SELECT rowid FROM system_logs WHERE id = 'id-7'");
  ASSERT_TRUE(rowid.has_value());
  // Reads the rowid straight from the index, without the join, and compares it with the table's
  // own. Here the `count` helper returns that rowid, not a number of rows.
  EXPECT_EQ(count(conn, "SELECT rowid FROM system_logs_fts WHERE system_logs_fts MATCH 'cheio'"),
            *rowid);
  // After the update the old words of both columns must be gone and the new one present. Words are
  // matched whole, so `numero7` could only have come from this row.
  ASSERT_TRUE(conn.execute(
      "UPDATE system_logs SET message = 'texto trocado', error_message = NULL WHERE id = 'id-7'"));
  EXPECT_EQ(search("cheio"), 0);
  EXPECT_EQ(search("numero7"), 0);
  EXPECT_EQ(search("trocado"), 1);
  ASSERT_TRUE(conn.execute("DELETE FROM system_logs WHERE id = 'id-7'"));
  EXPECT_EQ(search("trocado"), 0);
  // Removing early rows leaves gaps in the rowids. VACUUM may renumber the rows of a table that
  // has no INTEGER PRIMARY KEY, which would leave the index pointing at wrong rows, so the rebuild
  // has to come after it.
  ASSERT_TRUE(conn.execute("DELETE FROM system_logs WHERE id IN ('id-1', 'id-2', 'id-3')"));
  ASSERT_TRUE(conn.execute_batch("VACUUM"));
  auto rebuilt = rebuild_system_logs_fts(conn);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(search("numero9"), 1);
  EXPECT_EQ(search("numero2"), 0);
  // Asks the index alone: 50 rows less `id-7` and the three deleted before the VACUUM gives 46.
  // Entries left over from deleted rows would raise the number.
  EXPECT_EQ(
      count(conn, "SELECT count(*) FROM system_logs_fts WHERE system_logs_fts MATCH 'mensagem'"),
      46);
  // Inserting into the column named after the table is how SQLite's full-text tables take
  // commands, so no row is stored. The statement fails if the index is found to be inconsistent.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO system_logs_fts (system_logs_fts) VALUES ('integrity-check')"));
}

}  // namespace
}  // namespace tovrel::database
