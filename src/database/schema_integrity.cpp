/*
 * Brings an existing user database up to what the current schema expects, in one of two ways:
 * missing columns are added in place, or the whole database is reset when a table's stored
 * definition lacks a needed status value. Column work is described by `ColumnStep` records and
 * applied inside a savepoint after a look at the table, so it can run again on a database that is
 * already up to date. The constraint migrations read the CREATE text kept in sqlite_master and
 * report a finished reset as an error text, `DATABASE_RESET`. Indexes dropped here count on the
 * schema creation that comes afterwards.
 */
#include "database/schema_integrity.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "database/management.hpp"
#include "database/schema.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

constexpr const char* kTarget = "app::database::schema_integrity";

// Failed uploads whose stored error can never succeed on a retry.
constexpr std::string_view kBackfillRetryable = R"sql(
UPDATE uploads SET retryable_error = 0
WHERE status = 'failed'
  AND error IS NOT NULL
  AND (lower(error) LIKE '%operation not permitted%'
    OR lower(error) LIKE '%permission denied%'
    OR lower(error) LIKE '%os error 1%'
    OR lower(error) LIKE '%os error 13%'
    OR lower(error) LIKE '%arquivo não encontrado%'
    OR lower(error) LIKE '%arquivo nao encontrado%'
    OR lower(error) LIKE '%no such file or directory%'
    OR lower(error) LIKE '%targetnotfound%'
    OR lower(error) LIKE '%http 400%'
    OR lower(error) LIKE '%http 401%'
    OR lower(error) LIKE '%http 403%'
    OR lower(error) LIKE '%http 404%'
    OR lower(error) LIKE '%http 422%')
  AND NOT (lower(error) LIKE '%requesttimeout%'
    OR lower(error) LIKE '%request timeout%'
    OR lower(error) LIKE '%error uploading image%')
)sql";

using Result = std::expected<void, std::string>;

void debug(const std::string& message) { telemetry::debug(kTarget, message); }

// The prefix is joined to SQLite's message as it stands, so each one has to end in its own ": ".
Result run(Connection& conn, std::string_view sql, std::string_view failure_prefix) {
  auto r = conn.execute_batch(sql);
  if (!r) return std::unexpected(std::string(failure_prefix) + r.error().message);
  return {};
}

// Both members only view their text: literals and constants are fine, but a formatted string must
// be held in a local that outlives the statement's run.
struct Sql {
  std::string_view statement;
  std::string_view failure_prefix;
};

// Stops at the first failure and undoes nothing itself. Inside `whole_step` the savepoint takes
// back the earlier statements; called directly, as for the two retry indexes of `uploads`, what
// already ran stays.
Result run_each(Connection& conn, const std::vector<Sql>& statements) {
  for (const auto& s : statements) {
    if (auto r = run(conn, s.statement, s.failure_prefix); !r) return r;
  }
  return {};
}

// One column to add, with its log texts. `column` and `add` are views into text the caller keeps
// alive, while the three messages are owned strings, because several callers build them with
// fmt::format in the initializer and those temporaries would be gone before use.
struct ColumnStep {
  std::string_view column;
  Sql add;
  std::string present;
  std::string adding;
  std::string added;
  std::vector<Sql> after_add = {};  // run right after the column appeared
};

// The statements of one step commit together or not at all: an opening cut short between
// them leaves the step undone, and the next start does it whole.
template <typename Body>
Result whole_step(Connection& conn, std::string_view failure_prefix, Body&& body) {
  // With no transaction open, SAVEPOINT starts one and the matching RELEASE commits it. Call this
  // only outside a transaction: the failure path ends whatever is still open, which would include
  // the caller's own work.
  if (auto r = run(conn, "SAVEPOINT column_step", failure_prefix); !r) return r;
  Result done = body();
  // The release is the commit, so it can fail as well (a full disk, for instance); its result
  // replaces the body's and leads into the same undo path.
  if (done) done = run(conn, "RELEASE column_step", failure_prefix);
  if (!done) {
    // A full disk may have rolled the whole transaction back already.
    (void)conn.execute_batch("ROLLBACK TO column_step; RELEASE column_step");
    // ROLLBACK TO undoes the changes but leaves the savepoint open, hence the RELEASE after it. If
    // a transaction is still open even then, a plain ROLLBACK ends it, so that the connection does
    // not go back to the pool holding one. The results are dropped because `done` already carries
    // the first error, the one worth reporting.
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  }
  return done;
}

// Adds `step.column` to `table` unless it is there, with what belongs to it.
Result add_column(Connection& conn, std::string_view table, const ColumnStep& step) {
  // Opens no savepoint of its own, so that `add_file_row_copies` can put two columns and their
  // fill under a single one; other callers come through `ensure_column`.
  auto exists = column_exists(conn, table, step.column);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    debug(step.present);
    return {};
  }
  debug(step.adding);
  if (auto r = run(conn, step.add.statement, step.add.failure_prefix); !r) return r;
  // Reached only when the column was added in this very call. Statements that must also run on
  // later starts do not belong in `after_add`.
  if (auto r = run_each(conn, step.after_add); !r) return r;
  debug(step.added);
  return {};
}

// The existence test runs inside the savepoint too, and a failure to open or release it is
// reported under the prefix of the step's ALTER.
Result ensure_column(Connection& conn, std::string_view table, const ColumnStep& step) {
  return whole_step(conn, step.add.failure_prefix, [&] { return add_column(conn, table, step); });
}

// The copies of the `files` row's name and size the lists read (the schema's triggers keep
// them). Rows without them while their file row exists are filled, in the transaction that
// adds the columns, and at every later start, for a database an older opening left unfilled.
Result add_file_row_copies(Connection& conn, std::string_view table) {
  // The fill names `files` in its subqueries, and SQLite refuses to prepare a statement on a table
  // that does not exist, so the answer decides below whether it runs at all.
  const bool has_files = table_exists(conn, "files");
  // The EXISTS test protects copies whose file row is gone. Take a row with a stored name, a NULL
  // size and no match in `files`: without the test both subqueries would give NULL and the name
  // would be lost. With it the row is left alone.
  const std::string fill = fmt::format(
      "UPDATE {0} SET file_row_name = (SELECT file_name FROM files WHERE files.id = {0}.file_id), "
      "file_row_size = (SELECT file_size FROM files WHERE files.id = {0}.file_id) "
      "WHERE (file_row_name IS NULL OR file_row_size IS NULL) "
      "AND EXISTS (SELECT 1 FROM files WHERE files.id = {0}.file_id)",
      table);
  const std::string fill_failure = fmt::format("Erro ao preencher cópias de files em {}: ", table);
  // Both columns and the fill share one savepoint, so a failed fill on the first run takes the new
  // columns away again as well.
  return whole_step(conn, fill_failure, [&]() -> Result {
    for (std::string_view column : {"file_row_name", "file_row_size"}) {
      const std::string sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column,
                                          column == "file_row_size" ? "INTEGER" : "TEXT");
      const std::string failure = fmt::format("Erro ao adicionar coluna {} em {}: ", column, table);
      // `sql` and `failure` are locals of the loop body because the step only views them; passing
      // the fmt::format calls directly would leave it with dangling views.
      const ColumnStep step{
          column,
          {sql, failure},
          fmt::format("[Database] - coluna {} já existe na tabela {}", column, table),
          fmt::format("[Database] - adicionando coluna {} na tabela {}", column, table),
          fmt::format("✅ Coluna {} adicionada em {} com sucesso", column, table)};
      if (auto r = add_column(conn, table, step); !r) return r;
    }
    // Without a files table no row has a file, and the copies stay NULL.
    if (!has_files) return {};
    // Runs even when both columns were already there. Once the copies are filled, the WHERE clause
    // leaves such a run little or nothing to write.
    return run(conn, fill, fill_failure);
  });
}

// These indexes now also carry what the lists read (the files row's size among it): an older
// one is dropped, and the schema creates it again in full.
Result drop_indexes_without_copies(Connection& conn,
                                   std::initializer_list<std::string_view> indexes) {
  // Has to run before the schema's CREATE INDEX IF NOT EXISTS statements: they go by name alone
  // and would keep an old index with fewer columns.
  for (std::string_view index : indexes) {
    auto definition = conn.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1", {index},
        [](const Row& row) { return row.get<std::string>(0); });
    if (!definition) {
      return std::unexpected(
          fmt::format("Erro ao verificar índice {}: {}", index, definition.error().message));
    }
    // The stored CREATE text tells old from new: an index on `(status)` alone does not mention
    // file_row_size and is dropped, one that lists it is kept. A missing index gives an empty
    // optional and is passed over, so later starts drop nothing once the full index exists.
    if (!*definition || (*definition)->find("file_row_size") != std::string::npos) continue;
    if (auto r = run(conn, fmt::format("DROP INDEX IF EXISTS {}", index),
                     fmt::format("Erro ao recriar índice {}: ", index));
        !r) {
      return r;
    }
  }
  return {};
}

// For log lines only: gives `Ok(true)`, `Ok(false)` or `Err("...")`, so that a failed check can be
// told from a negative one.
std::string debug_form(const std::expected<bool, std::string>& r) {
  if (r) return *r ? "Ok(true)" : "Ok(false)";
  return "Err(\"" + r.error() + "\")";
}

// Hands the connection back before the reset: the reset closes the pool it came from.
Result wipe(std::optional<PooledConnection>& conn, const std::string& user_id,
            const ResetFn& reset) {
  // The optional belongs to the calling migration, which must not touch its connection after this
  // point.
  conn.reset();
  auto r = reset(user_id);
  if (!r) {
    telemetry::error(kTarget, "[Migration] ❌ Erro ao deletar banco: " + r.error());
    return std::unexpected("Erro ao deletar banco: " + r.error());
  }
  debug("[Migration] ✅ Banco deletado com sucesso");
  // There is no success answer: even a reset that worked returns an error, so the caller stops
  // instead of going on with a pool whose database was set aside. Callers tell the two apart by
  // comparing the text with `DATABASE_RESET`.
  return std::unexpected(std::string(DATABASE_RESET));
}

// The connection comes wrapped in an optional so that `wipe` can give it back in the middle of a
// migration, before the migration's own scope ends.
std::expected<std::optional<PooledConnection>, std::string> checkout_for_migration(
    const PoolHandle& pool) {
  auto conn = pool->get();
  if (!conn) {
    telemetry::error(kTarget, "[Migration] ❌ Erro ao obter conexão: " + conn.error());
    return std::unexpected("Erro ao obter conexão: " + conn.error());
  }
  return std::optional<PooledConnection>(std::move(*conn));
}

}  // namespace

// Takes the user id alone and turns the reset's error into text, which is the form in which `wipe`
// calls a reset and reads its failure.
std::expected<void, std::string> reset_database_text(const std::string& user_id) {
  // A database the program throws away on its own is kept aside, never destroyed.
  auto r = reset_database(user_id, ResetSettings{.aside_stamp = utc_file_stamp});
  if (!r) return std::unexpected(r.error().to_string());
  return {};
}

// True only when the query ran and found a row; a lookup that fails reads the same as a missing
// table. Only real tables count, not views or indexes.
bool table_exists(Connection& conn, std::string_view table) {
  auto row = conn.query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", {table},
      [](const Row& r) { return r.get<std::int64_t>(0); });
  return row && row->has_value();
}

// A missing table answers false, not an error, so callers that go on to ALTER must test
// `table_exists` first.
std::expected<bool, std::string> column_exists(Connection& conn, std::string_view table,
                                               std::string_view column) {
  if (!table_exists(conn, table)) return false;
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().message);
  while (true) {
    auto more = stmt->step();
    if (!more) return std::unexpected("Erro ao verificar colunas: " + more.error().message);
    if (!*more) return false;
    // In table_info rows column 0 is the position and column 1 the name. The comparison is exact,
    // including case.
    auto name = stmt->row().get<std::string>(1);
    if (!name) return std::unexpected("Erro ao verificar colunas: " + name.error().message);
    if (*name == column) return true;
  }
}

std::expected<bool, std::string> constraint_allows_value(Connection& conn, std::string_view table,
                                                         std::string_view value) {
  auto sql =
      conn.query_row<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1",
                                  {table}, [](const Row& r) { return r.get<std::string>(0); });
  if (!sql) return std::unexpected(std::string(DEFINITION_ERROR_PREFIX) + sql.error().message);
  // Looks for the value in single quotes anywhere in the table's CREATE text, not just in its
  // CHECK. The quotes keep longer words from matching: `'error'` is not found in `'upload_error'`.
  // A DEFAULT holding the same literal would count as a match.
  return sql->find(fmt::format("'{}'", value)) != std::string::npos;
}

// Uses one pooled connection throughout. Each column step commits on its own, so after a failure
// the earlier ones stay and the next start skips them. Tables that do not exist are passed over,
// since creating the schema makes them.
Result add_new_columns(const PoolHandle& pool) {
  auto checkout = pool->get();
  if (!checkout) return std::unexpected("Erro ao obter conexão: " + checkout.error());
  Connection& conn = checkout->get();

  const bool has_targets = table_exists(conn, "targets");
  const ColumnStep target_steps[] = {
      {"collection_id",
       {"ALTER TABLE targets ADD COLUMN collection_id TEXT",
        "Erro ao adicionar coluna collection_id: "},
       "[Database] - coluna collection_id já existe na tabela targets",
       "[Database] - adicionando coluna collection_id na tabela targets",
       "✅ Coluna collection_id adicionada com sucesso"},
      {"deleted_at",
       {"ALTER TABLE targets ADD COLUMN deleted_at DATETIME DEFAULT NULL",
        "Erro ao adicionar coluna deleted_at: "},
       "[Database] - coluna deleted_at já existe na tabela targets",
       "[Database] - adicionando coluna deleted_at na tabela targets",
       "✅ Coluna deleted_at adicionada com sucesso"},
  };
  for (const auto& step : target_steps) {
    // Without this guard `column_exists` would answer false for the missing table and the ALTER
    // that follows would fail.
    if (!has_targets) {
      debug("[Database] - tabela targets não existe, pulando adição de colunas");
      continue;
    }
    if (auto r = ensure_column(conn, "targets", step); !r) return r;
  }

  if (table_exists(conn, "monitorings")) {
    // SQLite accepts a NOT NULL column in ADD COLUMN only with a non-NULL default, which existing
    // rows then take; `access_bookmark_stale` therefore starts at 0 in old rows.
    const ColumnStep steps[] = {
        {"deleted_at",
         {"ALTER TABLE monitorings ADD COLUMN deleted_at DATETIME DEFAULT NULL",
          "Erro ao adicionar coluna deleted_at em monitorings: "},
         "[Database] - coluna deleted_at já existe na tabela monitorings",
         "[Database] - adicionando coluna deleted_at na tabela monitorings",
         "✅ Coluna deleted_at adicionada em monitorings com sucesso"},
        {"access_bookmark_base64",
         {"ALTER TABLE monitorings ADD COLUMN access_bookmark_base64 TEXT",
          "Erro ao adicionar coluna access_bookmark_base64 em monitorings: "},
         "[Database] - coluna access_bookmark_base64 já existe na tabela monitorings",
         "[Database] - adicionando coluna access_bookmark_base64 em monitorings",
         "✅ Coluna access_bookmark_base64 adicionada em monitorings"},
        {"access_bookmark_stale",
         {"ALTER TABLE monitorings ADD COLUMN access_bookmark_stale INTEGER NOT NULL DEFAULT 0 "
          "CHECK (access_bookmark_stale IN (0, 1))",
          "Erro ao adicionar coluna access_bookmark_stale em monitorings: "},
         "[Database] - coluna access_bookmark_stale já existe na tabela monitorings",
         "[Database] - adicionando coluna access_bookmark_stale em monitorings",
         "✅ Coluna access_bookmark_stale adicionada em monitorings"},
    };
    for (const auto& step : steps) {
      if (auto r = ensure_column(conn, "monitorings", step); !r) return r;
    }
  }

  if (table_exists(conn, "monitoring_files")) {
    // Existing rows take the default 'valid'. Both indexes name the new column, so they can only
    // follow the ALTER and sit in `after_add`.
    const ColumnStep step{
        "status",
        {"ALTER TABLE monitoring_files ADD COLUMN status TEXT NOT NULL DEFAULT 'valid'",
         "Erro ao adicionar coluna status em monitoring_files: "},
        "[Database] - coluna status já existe na tabela monitoring_files",
        "[Database] - adicionando coluna status na tabela monitoring_files",
        "✅ Coluna status adicionada em monitoring_files com sucesso",
        {{"CREATE INDEX IF NOT EXISTS idx_monitoring_files_status ON monitoring_files (status)",
          "Erro ao criar índice idx_monitoring_files_status: "},
         {"CREATE INDEX IF NOT EXISTS idx_monitoring_files_target_status ON monitoring_files (target_id, status)",
          "Erro ao criar índice idx_monitoring_files_target_status: "}}};
    if (auto r = ensure_column(conn, "monitoring_files", step); !r) return r;
    if (auto r = add_file_row_copies(conn, "monitoring_files"); !r) return r;
    // A table that gained `status` just above also got its index on `(status)` alone, which lacks
    // the copies and is dropped again here for the schema to build in full.
    // `idx_monitoring_files_target_status` is not in the list and stays.
    if (auto r = drop_indexes_without_copies(conn, {"idx_monitoring_files_status"}); !r) return r;
  }

  if (table_exists(conn, "uploads")) {
    // Right after the column appears every row holds the default 1: the back-fill runs then only.
    const ColumnStep step{
        "retryable_error",
        {"ALTER TABLE uploads ADD COLUMN retryable_error INTEGER NOT NULL DEFAULT 1 CHECK "
         "(retryable_error IN (0, 1))",
         "Erro ao adicionar coluna retryable_error em uploads: "},
        "[Database] - coluna retryable_error já existe na tabela uploads",
        "[Database] - adicionando coluna retryable_error na tabela uploads",
        "✅ Coluna retryable_error adicionada em uploads com sucesso",
        {{kBackfillRetryable, "Erro ao preencher retryable_error em uploads: "}}};
    // The savepoint matters most here: were the ALTER kept without the back-fill, the next start
    // would find the column present and pass over the back-fill for good, leaving hopeless uploads
    // marked as retryable.
    if (auto r = ensure_column(conn, "uploads", step); !r) return r;
    // What a transfer keeps across a crash or a lost reply, so that no file is registered twice.
    struct Added {
      std::string_view column;
      std::string_view definition;
    };
    static constexpr Added kTransferColumns[] = {
        {"storage_name", "TEXT"},
        {"multipart_key", "TEXT"},
        {"multipart_upload_id", "TEXT"},
        {"multipart_completed", "INTEGER NOT NULL DEFAULT 0 CHECK (multipart_completed IN (0, 1))"},
        // The parts its upload stored, so that a restarted transfer goes on after them.
        {"multipart_parts", "TEXT"},
        {"registration_sent", "INTEGER NOT NULL DEFAULT 0 CHECK (registration_sent IN (0, 1, 2))"},
        // The change time the file had when it was measured; a row without one is not compared.
        {"file_ctime_ns", "INTEGER"},
        // The modification time read with it: a file sent and then changed is told by it.
        {"file_mtime_ns", "INTEGER"},
        // A file sent again after it changed replaces what the service holds under its name.
        {"replace_existing", "INTEGER NOT NULL DEFAULT 0 CHECK (replace_existing IN (0, 1))"},
    };
    // Each column gets its own savepoint, so a run cut short halfway keeps the columns already
    // added and the next one goes on with the rest. A new entry in the array is enough to add
    // another column.
    for (const Added& added : kTransferColumns) {
      const std::string sql =
          fmt::format("ALTER TABLE uploads ADD COLUMN {} {}", added.column, added.definition);
      const std::string failure =
          fmt::format("Erro ao adicionar coluna {} em uploads: ", added.column);
      const ColumnStep column_step{
          added.column,
          {sql, failure},
          fmt::format("[Database] - coluna {} já existe na tabela uploads", added.column),
          fmt::format("[Database] - adicionando coluna {} na tabela uploads", added.column),
          fmt::format("✅ Coluna {} adicionada em uploads com sucesso", added.column)};
      if (auto r = ensure_column(conn, "uploads", column_step); !r) return r;
    }
    if (auto r = add_file_row_copies(conn, "uploads"); !r) return r;
    if (auto r = drop_indexes_without_copies(conn,
                                             {"idx_uploads_target_status", "idx_uploads_created_at",
                                              "idx_uploads_status_target_file"});
        !r) {
      return r;
    }
    // Runs at every start, not just when the column is new, and must stay after the
    // `retryable_error` step because both indexes name that column.
    if (auto r = run_each(conn, {{kIdxUploadsFailedRetryable,
                                  "Erro ao criar índice idx_uploads_failed_retryable: "},
                                 {kIdxUploadsTargetFailedRetryable,
                                  "Erro ao criar índice idx_uploads_target_failed_retryable: "}});
        !r) {
      return r;
    }
  }
  return {};
}

// Success means nothing had to be done. `DATABASE_RESET` means the database was wiped and the pool
// is no longer usable; other texts report a failed checkout, check or reset.
Result migrate_uploads_status_constraint(const PoolHandle& pool, const std::string& user_id,
                                         const ResetFn& reset) {
  debug("[Migration] 🔄 INICIANDO migrate_uploads_status_constraint");
  auto checkout = checkout_for_migration(pool);
  if (!checkout) return std::unexpected(checkout.error());
  auto& conn = *checkout;
  debug("[Migration] ✅ Conexão obtida com sucesso");

  const bool exists = table_exists(conn->get(), "uploads");
  debug(fmt::format("[Migration] - tabela uploads existe: {}", exists));
  if (!exists) {
    debug("[Migration] ✅ tabela uploads não existe, pulando migration");
    return {};
  }
  auto allows = constraint_allows_value(conn->get(), "uploads", "preparing");
  debug("[Migration] - verificação de constraint: " + debug_form(allows));
  if (!allows) {
    // A test that cannot be made says nothing about the stored definition: keep the database.
    telemetry::error(kTarget, "[Migration] ❌ erro ao verificar constraint: " + allows.error());
    return std::unexpected(allows.error());
  }
  // A definition that lists 'preparing' is taken as current; the other status values are not
  // looked at.
  if (*allows) {
    debug("[Migration] ✅ constraint de uploads já permite 'preparing', pulando migration");
    return {};
  }
  telemetry::info(kTarget,
                  "[Migration] constraint de uploads NÃO permite 'preparing', RESETANDO banco...");
  telemetry::warn(
      kTarget,
      "[Migration] 🔥 Constraint incompatível - DELETANDO BANCO INTEIRO (dados temporários OK)");
  return wipe(conn, user_id, reset);
}

// Works like `migrate_uploads_status_constraint` but asks for two values and treats a failed check
// differently: here it ends in success with the database kept, there it is returned as an error.
Result migrate_monitoring_files_status_constraint(const PoolHandle& pool,
                                                  const std::string& user_id,
                                                  const ResetFn& reset) {
  debug("[Migration] 🔄 INICIANDO migrate_monitoring_files_status_constraint");
  auto checkout = checkout_for_migration(pool);
  if (!checkout) return std::unexpected(checkout.error());
  auto& conn = *checkout;

  if (!table_exists(conn->get(), "monitoring_files")) {
    debug("[Migration] ✅ tabela monitoring_files não existe, pulando migration");
    return {};
  }
  auto error_ok = constraint_allows_value(conn->get(), "monitoring_files", "error");
  auto deleted_ok = constraint_allows_value(conn->get(), "monitoring_files", "deleted");
  debug("[Migration] - verificação de constraint error: " + debug_form(error_ok));
  debug("[Migration] - verificação de constraint deleted: " + debug_form(deleted_ok));

  // This test and the next one return before the results are dereferenced further down, so past
  // them both hold a value. A reset thus needs two completed checks.
  if (!error_ok && !deleted_ok) {
    telemetry::info(kTarget,
                    "⚠️ [Migration] Erro ao verificar constraints (error: " + error_ok.error() +
                        ", deleted: " + deleted_ok.error() + "), assumindo que está OK");
    return {};
  }
  if (!error_ok || !deleted_ok) {
    const std::string& e = !error_ok ? error_ok.error() : deleted_ok.error();
    telemetry::info(kTarget, "⚠️ [Migration] Erro parcial ao verificar constraint: " + e +
                                 ", assumindo que está OK");
    return {};
  }
  if (*error_ok && *deleted_ok) {
    debug("[Migration] ✅ constraint já permite 'error' e 'deleted', pulando migration");
    return {};
  }
  // The split only picks the log text. One missing value is enough for the reset: 'error' allowed
  // and 'deleted' not takes the else branch and still reaches `wipe`.
  if (!*error_ok && !*deleted_ok) {
    telemetry::info(kTarget,
                    "[Migration] constraint NÃO permite 'error' e 'deleted', RESETANDO banco...");
  } else {
    telemetry::info(kTarget,
                    "⚠️ [Migration] constraint parcialmente incompatível, RESETANDO banco...");
  }
  telemetry::info(
      kTarget,
      "⚠️ [Migration] Constraint incompatível - DELETANDO BANCO INTEIRO (dados temporários OK)");
  return wipe(conn, user_id, reset);
}

}  // namespace tovrel::database
