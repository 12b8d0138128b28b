/*
 * Runs the start-up migrations on database files written with older table definitions and checks
 * which outcome follows: columns added in place, a request to wipe the file, or tables left as
 * they are. A test writes the legacy tables and opens a pool through open_with, runs
 * init_all_tables or single migrations on that pool, then looks at the tables, the returned error
 * and the captured log lines. The reset callback only records the user id, so a wipe shows up in
 * resets.calls while the file stays on disk. Expected log texts are spelled out in full or in
 * part, so rewording a message in the program breaks these tests.
 */
#include "database/schema_integrity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/schema.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

// Old table forms, as earlier versions of the program created them.
constexpr std::string_view kOldTargets =
    "CREATE TABLE targets (id TEXT PRIMARY KEY, type TEXT NOT NULL CHECK (type IN ('album', 'evento')), "
    "name TEXT NOT NULL, slug TEXT, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);";
// Lacks deleted_at, access_bookmark_base64 and access_bookmark_stale, the three columns the
// upgrade has to add.
constexpr std::string_view kOldMonitorings =
    "CREATE TABLE monitorings (id INTEGER PRIMARY KEY AUTOINCREMENT, target_id TEXT NOT NULL, "
    "root_path TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN ('active', 'paused', 'stopped')), "
    "include_subdirs INTEGER NOT NULL DEFAULT 1, last_scan_at DATETIME, last_error TEXT, "
    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);";
constexpr std::string_view kMonitoringFilesWithoutStatus =
    "CREATE TABLE monitoring_files (file_id INTEGER NOT NULL, target_id TEXT NOT NULL, monitoring_id INTEGER, "
    "root_path TEXT NOT NULL, subfolder TEXT, created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (file_id, target_id));";
// Allows 'error' but not 'deleted'. With one of the two required values present, the migration
// logs its "parcialmente" line instead of the one for a table that has neither.
constexpr std::string_view kMonitoringFilesOldStatuses =
    "CREATE TABLE monitoring_files (file_id INTEGER NOT NULL, target_id TEXT NOT NULL, monitoring_id INTEGER, "
    "root_path TEXT NOT NULL, subfolder TEXT, status TEXT NOT NULL DEFAULT 'valid' CHECK (status IN ('valid', "
    "'in_server', 'invalid_extension', 'system_file', 'hidden_file', 'duplicated', 'error')), "
    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (file_id, target_id));";
// The queue as it was before failures recorded whether a retry can help.
constexpr std::string_view kUploadsWithoutRetryable =
    "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, file_id INTEGER, file_name TEXT NOT NULL, "
    "file_path TEXT NOT NULL, file_size INTEGER NOT NULL, file_mime TEXT, file_extension TEXT, media_type TEXT, "
    "checksum TEXT, folder_id INTEGER, folder_name TEXT, monitoring_id INTEGER, subfolder TEXT, remote_id INTEGER, "
    "status TEXT NOT NULL CHECK (status IN ('preparing', 'pending', 'uploading', 'retrying', 'done', 'failed', "
    "'cancelled')), progress INTEGER NOT NULL DEFAULT 0, retries INTEGER NOT NULL DEFAULT 0, error TEXT, "
    "discovered_at DATETIME, upload_started_at DATETIME, uploaded_at DATETIME, "
    "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP);";
// retryable_error is already here, so the outdated CHECK list, which lacks 'preparing', is what
// decides the outcome for this table.
constexpr std::string_view kUploadsWithoutPreparing =
    "CREATE TABLE uploads (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, file_name TEXT NOT NULL, "
    "file_path TEXT NOT NULL, file_size INTEGER NOT NULL, status TEXT NOT NULL CHECK (status IN ('pending', "
    "'uploading', 'done', 'failed')), retries INTEGER NOT NULL DEFAULT 0, error TEXT, "
    "retryable_error INTEGER NOT NULL DEFAULT 1);";

struct Resets {
  std::vector<std::string> calls;
  // When set, a reset fails with this text; when empty, it succeeds.
  std::optional<std::string> fail_with;
  // The returned function points back to this object, which must outlive it, and reads fail_with
  // at call time. The call is recorded before the failure is decided, so a failed reset counts as
  // a call too.
  ResetFn fn() {
    return [this](const std::string& user_id) -> std::expected<void, std::string> {
      calls.push_back(user_id);
      if (fail_with) return std::unexpected(*fail_with);
      return {};
    };
  }
};

// GoogleTest builds a new fixture for each test, so recorded resets and captured lines start
// empty. A test that loops over several databases has to clear them itself.
struct IntegrityTest : ::testing::Test {
  std::filesystem::path file;
  PoolHandle pool;
  Resets resets;
  std::shared_ptr<telemetry::CaptureLayer> capture = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t layer = 0;

  void SetUp() override {
    file = test::fresh_dir("integrity") / "tovrel.db";
    // Lets every level through, so that a check for an absent message is not satisfied by a filter
    // that dropped it.
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
    layer = telemetry::add_layer(capture);
  }
  // The layer and the filter are registered outside the fixture. Left in place, they would go on
  // acting on the tests that follow.
  void TearDown() override {
    telemetry::remove_layer(layer);
    telemetry::set_filter(nullptr);
  }

  // Writes the legacy tables, then opens the pool the migrations get.
  void open_with(std::string_view legacy_sql) {
    {
      auto c = Connection::open(file);
      ASSERT_TRUE(c.has_value());
      // WAL mode is stored in the database file, so it still holds when the pool opens the file
      // after this connection has closed.
      ASSERT_TRUE(c->execute_batch("PRAGMA journal_mode=WAL;"));
      if (!legacy_sql.empty()) {
        auto r = c->execute_batch(legacy_sql);
        ASSERT_TRUE(r.has_value()) << r.error().message;
      }
    }
    PoolSettings settings;
    // With a single connection, whatever a test sets on it, such as an authorizer, is also in
    // force for the migration that runs next.
    settings.max_connections = 1;
    auto p = Pool::open(file, settings);
    ASSERT_TRUE(p.has_value()) << p.error();
    pool = *p;
  }

  // The result occupies the pool's only slot until it is destroyed. Tests therefore keep it in an
  // inner block when a migration has to run afterwards.
  PooledConnection conn() {
    auto c = pool->get();
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  bool logged(std::string_view message) { return !capture->matching(message).empty(); }
};

// With no tables yet, the migrations skip their work, and init_all_tables still goes on to create
// the current schema.
TEST_F(IntegrityTest, NewDatabaseIsLeftAlone) {
  open_with("");
  ASSERT_TRUE(add_new_columns(pool));
  auto r = init_all_tables(pool, "u1", resets.fn());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(resets.calls.empty());
  EXPECT_TRUE(logged("[Migration] ✅ tabela uploads não existe, pulando migration"));
  EXPECT_TRUE(logged("[Migration] ✅ tabela monitoring_files não existe, pulando migration"));
  // Four lines come from two columns, collection_id and deleted_at, each skipped in two passes:
  // the direct add_new_columns call and the one inside init_all_tables.
  EXPECT_EQ(
      capture->matching("[Database] - tabela targets não existe, pulando adição de colunas").size(),
      4u);
  EXPECT_TRUE(capture->matching("adicionando coluna").empty());
  auto c = conn();
  EXPECT_TRUE(table_exists(c.get(), "upload_metrics"));
}

TEST_F(IntegrityTest, CurrentDatabaseKeepsItsFormAndItsRows) {
  open_with("");
  {
    auto c = conn();
    ASSERT_TRUE(create_all_tables(c.get()));
    // Removed so that finding the index at the end proves init_all_tables created it, not the
    // create_all_tables call above.
    ASSERT_TRUE(c->execute("DROP INDEX idx_uploads_failed_retryable"));
  }
  ASSERT_TRUE(init_all_tables(pool, "u1", resets.fn()));
  EXPECT_TRUE(resets.calls.empty());
  for (const char* present :
       {"[Database] - coluna collection_id já existe na tabela targets",
        "[Database] - coluna deleted_at já existe na tabela targets",
        "[Database] - coluna deleted_at já existe na tabela monitorings",
        "[Database] - coluna access_bookmark_base64 já existe na tabela monitorings",
        "[Database] - coluna access_bookmark_stale já existe na tabela monitorings",
        "[Database] - coluna status já existe na tabela monitoring_files",
        "[Database] - coluna retryable_error já existe na tabela uploads",
        "[Migration] ✅ constraint de uploads já permite 'preparing', pulando migration",
        "[Migration] ✅ constraint já permite 'error' e 'deleted', pulando migration"}) {
    EXPECT_TRUE(logged(present)) << present;
  }
  auto c = conn();
  // The partial index on failed rows is asserted again.
  auto sql = c->query_scalar<std::string>(
      "SELECT sql FROM sqlite_master WHERE name='idx_uploads_failed_retryable'");
  ASSERT_TRUE(sql.has_value());
  EXPECT_NE(sql->find("WHERE status = 'failed'"), std::string::npos);
}

// The old uploads table already permits 'preparing' and there is no monitoring_files table, so
// nothing calls for a reset and the upgrade happens in place.
TEST_F(IntegrityTest, OldTablesGainTheirColumnsAndTheBackFill) {
  open_with(std::string(kOldTargets) + std::string(kOldMonitorings) +
            std::string(kUploadsWithoutRetryable) + R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');
    INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/p', 'active');
    INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, error) VALUES
      ('perm', 't1', 'a', '/a', 1, 'failed', 'Falha: PerMission DENIED ao abrir'),
      ('gone', 't1', 'b', '/b', 1, 'failed', 'Erro HTTP 404 ao registrar'),
      ('slow', 't1', 'c', '/c', 1, 'failed', 'HTTP 404 depois de Request Timeout'),
      ('os12', 't1', 'd', '/d', 1, 'failed', 'Cannot allocate memory (os error 12)'),
      ('null', 't1', 'e', '/e', 1, 'failed', NULL),
      ('pend', 't1', 'f', '/f', 1, 'pending', 'permission denied'),
      ('done', 't1', 'g', '/g', 1, 'done', 'HTTP 403');
  )sql");
  auto r = init_all_tables(pool, "u1", resets.fn());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(resets.calls.empty());
  auto c = conn();
  for (const char* col : {"collection_id", "deleted_at"}) {
    // The answer is compared with true as a whole, so an error from column_exists fails the check
    // just as false does.
    EXPECT_EQ(column_exists(c.get(), "targets", col), true) << col;
  }
  for (const char* col : {"deleted_at", "access_bookmark_base64", "access_bookmark_stale"}) {
    EXPECT_EQ(column_exists(c.get(), "monitorings", col), true) << col;
  }
  EXPECT_EQ(c->query_scalar<std::int64_t>("SELECT access_bookmark_stale FROM monitorings"), 0);
  // Ordering by rowid returns the rows as inserted, which lines the flags up with the VALUES list
  // above.
  auto flags =
      c->query_map<std::string>("SELECT id || '=' || retryable_error FROM uploads ORDER BY rowid",
                                {}, [](const Row& row) { return row.get<std::string>(0); });
  // Only failed rows with a lasting cause drop to 0. 'perm' matches despite its mixed case; 'gone'
  // and 'slow' both mention HTTP 404, but the timeout in 'slow' keeps it at 1. A NULL error stays
  // at 1, and so do 'pend' and 'done', whose texts would match but whose status is not 'failed'.
  ASSERT_TRUE(flags.has_value());
  // '%os error 1%' also catches every number that begins with 1.
  EXPECT_EQ(*flags, (std::vector<std::string>{"perm=0", "gone=0", "slow=1", "os12=0", "null=1",
                                              "pend=1", "done=1"}));
  for (const char* index :
       {"idx_uploads_failed_retryable", "idx_uploads_target_failed_retryable"}) {
    EXPECT_TRUE(c->query_scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE name=?1",
                                              {index}) == std::int64_t{1})
        << index;
  }
  EXPECT_TRUE(logged("✅ Coluna retryable_error adicionada em uploads com sucesso"));
  EXPECT_TRUE(logged("✅ Coluna access_bookmark_stale adicionada em monitorings"));
}

// A constraint that lacks a needed value leads to a reset, not to a changed table. The log line
// tells the three cases apart.
TEST_F(IntegrityTest, TooOldConstraintsWipeTheDatabase) {
  struct Case {
    std::string name;
    std::string legacy;
    std::string wipe_line;
  };
  const std::vector<Case> cases = {
      {"uploads without 'preparing'", std::string(kUploadsWithoutPreparing),
       "[Migration] constraint de uploads NÃO permite 'preparing', RESETANDO banco..."},
      // The column added in place holds neither value.
      {"monitoring_files without status", std::string(kMonitoringFilesWithoutStatus),
       "[Migration] constraint NÃO permite 'error' e 'deleted', RESETANDO banco..."},
      {"monitoring_files without 'deleted'", std::string(kMonitoringFilesOldStatuses),
       "⚠️ [Migration] constraint parcialmente incompatível, RESETANDO banco..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the vector is the case's index, 0 to 2, giving each case its
    // own directory. This needs c to be a reference into the vector; a copy would have an
    // unrelated address.
    file = test::fresh_dir("integrity-" + std::to_string(&c - cases.data())) / "tovrel.db";
    resets.calls.clear();
    capture->clear();
    open_with(c.legacy);
    auto r = init_all_tables(pool, "user-7", resets.fn());
    // A reset that worked is still returned as an error: DATABASE_RESET tells the caller that this
    // run did not finish setting up the tables.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "DATABASE_RESET");
    EXPECT_EQ(resets.calls, std::vector<std::string>{"user-7"});
    EXPECT_TRUE(logged(c.wipe_line));
    EXPECT_TRUE(logged("[Database] Banco foi resetado, re-inicializando..."));
    // Nothing was created on the doomed file.
    auto conn = this->conn();
    EXPECT_FALSE(table_exists(conn.get(), "logs"));
  }
}

// A reset that fails must not be reported as DATABASE_RESET. Its text reaches the caller with two
// prefixes, one for the deletion and one for the migration.
TEST_F(IntegrityTest, FailedResetIsAnswered) {
  open_with(kUploadsWithoutPreparing);
  resets.fail_with =
      "Erro no sistema de arquivos: Erro ao deletar tovrel.db: Is a directory (os error 21)";
  auto r = init_all_tables(pool, "u1", resets.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "Erro na migration: Erro ao deletar banco: Erro no sistema de arquivos: Erro ao deletar tovrel.db: Is a "
      "directory (os error 21)");
}

// Denies reading the stored definitions, so a constraint test cannot be made.
int deny_sql_column(void*, int action, const char* table, const char* column, const char*,
                    const char*) {
  // SQLite calls this while it compiles a statement. The names can be null for other actions,
  // hence the tests before strcmp. SQLITE_DENY makes the compilation fail, whereas SQLITE_IGNORE
  // would let the column read as NULL.
  if (action == SQLITE_READ && table && column && std::strcmp(table, "sqlite_master") == 0 &&
      std::strcmp(column, "sql") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// Both tables are outdated and would be wiped if their definitions could be read. The uploads
// migration hands the read error to its caller, while the monitoring_files one logs a warning and
// succeeds; neither may reset.
TEST_F(IntegrityTest, ATestThatCannotBeMadeKeepsTheDatabase) {
  open_with(std::string(kUploadsWithoutPreparing) + std::string(kMonitoringFilesOldStatuses));
  {
    auto c = conn();  // the pool's only connection: the migrations get this one back
    sqlite3_set_authorizer(c->raw(), deny_sql_column, nullptr);
  }
  auto uploads = migrate_uploads_status_constraint(pool, "u1", resets.fn());
  ASSERT_FALSE(uploads.has_value());
  // rfind from position 0 tests for a prefix, leaving SQLite's own wording after it open.
  EXPECT_EQ(uploads.error().rfind("Erro ao buscar definição da tabela: ", 0), 0u)
      << uploads.error();
  auto files = migrate_monitoring_files_status_constraint(pool, "u1", resets.fn());
  EXPECT_TRUE(files.has_value());
  EXPECT_TRUE(resets.calls.empty());
  EXPECT_TRUE(logged(
      "⚠️ [Migration] Erro ao verificar constraints (error: Erro ao buscar definição da tabela: "));
}

// Denies the first read of a stored definition only.
int deny_first_sql_read(void* seen, int action, const char* table, const char* column, const char*,
                        const char*) {
  // The counter comes last in the condition, so it moves only for reads of this column. It is 0 on
  // the first read, which is denied, and 1 on the second, which passes.
  if (action == SQLITE_READ && table && column && std::strcmp(table, "sqlite_master") == 0 &&
      std::strcmp(column, "sql") == 0 && (*static_cast<int*>(seen))++ == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(IntegrityTest, AFailedTestBesideAMissingValueKeepsTheDatabase) {
  // 'error' is there but cannot be read; 'deleted' is really missing.
  open_with(kMonitoringFilesOldStatuses);
  int seen = 0;
  {
    auto c = conn();
    sqlite3_set_authorizer(c->raw(), deny_first_sql_read, &seen);
  }
  auto files = migrate_monitoring_files_status_constraint(pool, "u1", resets.fn());
  EXPECT_TRUE(files.has_value()) << files.error();
  EXPECT_TRUE(resets.calls.empty());
  // One read for each value asked about: the second check is made even though the first one
  // failed.
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(logged(
      "⚠️ [Migration] Erro parcial ao verificar constraint: Erro ao buscar definição da tabela: "));
  auto c = conn();
  // The pool's connection outlives this function, so the authorizer is removed before seen, which
  // it points to, goes out of scope.
  sqlite3_set_authorizer(c->raw(), nullptr, nullptr);
  EXPECT_TRUE(table_exists(c.get(), "monitoring_files"));
}

TEST_F(IntegrityTest, SchemaQuestions) {
  open_with(
      "CREATE TABLE uploads (id TEXT PRIMARY KEY, note TEXT DEFAULT 'preparing', status TEXT NOT NULL);"
      "CREATE TABLE Mixed (Name TEXT);");
  auto c = conn();
  EXPECT_TRUE(table_exists(c.get(), "uploads"));
  EXPECT_FALSE(table_exists(c.get(), "nowhere"));
  // The value is looked for in the whole stored definition: this table has no CHECK, and
  // 'preparing' appears only as the default of note.
  EXPECT_EQ(constraint_allows_value(c.get(), "uploads", "preparing"), true);
  EXPECT_EQ(constraint_allows_value(c.get(), "uploads", "pending"), false);
  auto missing = constraint_allows_value(c.get(), "nowhere", "x");
  // A missing table is an error here, not a "no", so a caller cannot mistake it for an outdated
  // constraint. column_exists answers false for the same table.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Erro ao buscar definição da tabela: Query returned no rows");
  EXPECT_EQ(column_exists(c.get(), "Mixed", "Name"), true);
  // Names are compared with their case, although SQLite itself treats Name and name as one column.
  EXPECT_EQ(column_exists(c.get(), "Mixed", "name"), false);
  EXPECT_EQ(column_exists(c.get(), "nowhere", "Name"), false);
}

}  // namespace
}  // namespace tovrel::database
