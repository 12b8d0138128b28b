#include "database/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace tovrel::database {
namespace {

thread_local SqlFailureLog* t_failure_log = nullptr;

SqlError error_of(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  SqlFailureLog::note(e);
  return e;
}

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

}  // namespace

SqlFailureLog::SqlFailureLog() : outer_(t_failure_log) { t_failure_log = this; }

SqlFailureLog::~SqlFailureLog() { t_failure_log = outer_; }

void SqlFailureLog::note(const SqlError& error) {
  for (SqlFailureLog* log = t_failure_log; log != nullptr; log = log->outer_) {
    log->failures_.push_back(error);
  }
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

ColumnType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

SqlError Row::type_error(int index) const {
  if (index < 0 || index >= column_count()) {
    return SqlError{SQLITE_RANGE, SQLITE_RANGE, "Invalid column index: " + std::to_string(index)};
  }
  return SqlError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                  std::string("Invalid column type ") + type_name(type(index)) +
                      " at index: " + std::to_string(index) + ", name: " + column_name(index)};
}

SqlError Row::range_error(int index, std::int64_t value) const {
  return SqlError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                  "Integer " + std::to_string(value) + " out of range at index " +
                      std::to_string(index)};
}

std::expected<std::int64_t, SqlError> Row::read_i64(int index) const {
  if (index < 0 || index >= column_count() || type(index) != ColumnType::Integer) {
    return std::unexpected(type_error(index));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::expected<double, SqlError> Row::read_f64(int index) const {
  if (index >= 0 && index < column_count()) {
    const auto t = type(index);
    if (t == ColumnType::Real || t == ColumnType::Integer) return sqlite3_column_double(stmt_, index);
  }
  return std::unexpected(type_error(index));
}

std::expected<std::string, SqlError> Row::read_text(int index) const {
  if (index < 0 || index >= column_count() || type(index) != ColumnType::Text) {
    return std::unexpected(type_error(index));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

std::expected<std::vector<std::uint8_t>, SqlError> Row::read_blob(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(type_error(index));
  const auto t = type(index);
  if (t != ColumnType::Blob && t != ColumnType::Text) return std::unexpected(type_error(index));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqlError Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

std::expected<void, SqlError> Statement::bind(int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(s, i); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const std::vector<std::uint8_t>& v) const {
      return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  const int rc = std::visit(Binder{stmt_, index}, value.storage());
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<void, SqlError> Statement::bind_all(const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), params[i]);
    if (!r) return r;
  }
  return {};
}

std::expected<bool, SqlError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto err = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

std::expected<std::int64_t, SqlError> Statement::execute() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (conn_) (void)rollback();
}

std::expected<void, SqlError> Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->execute_batch("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open; roll it back so the connection is clean.
  if (!r) {
    (void)conn_->execute_batch("ROLLBACK");
  }
  conn_ = nullptr;
  return r;
}

std::expected<void, SqlError> Transaction::rollback() {
  if (!conn_) return {};
  auto* c = std::exchange(conn_, nullptr);
  if (!c->in_transaction()) return {};
  return c->execute_batch("ROLLBACK");
}

// ---- Connection ----

std::expected<Connection, SqlError> Connection::open(const std::filesystem::path& path, bool create,
                                                    bool uri) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  if (uri) flags |= SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

SqlError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

SqlError Connection::no_rows_error() {
  return SqlError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"};
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  return Statement(db_, stmt);
}

std::expected<Statement, SqlError> Connection::prepare_bound(std::string_view sql, const Params& params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(b.error());
  return stmt;
}

std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

std::expected<std::int64_t, SqlError> Connection::execute(std::string_view sql, const Params& params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->execute();
}

std::expected<Transaction, SqlError> Connection::transaction(TxMode mode) {
  auto r = execute_batch(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(this);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::file_name() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? f : "";
}

void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

}  // namespace tovrel::database
