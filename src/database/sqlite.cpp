#include "database/sqlite.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "database/write_gate.hpp"

namespace tovrel::database {

// Compiled statements of one connection kept for their next use, by their text.
struct StatementCache {
  static constexpr std::size_t kCapacity = 96;
  // A statement bound to more values than this is one of a family built per list length (an
  // IN list of ids): each length is a text of its own, and kept on every connection they held
  // about 25 MB after a large run while few were used again.
  static constexpr int kMaxKeptParameters = 32;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // By text; an entry stays while its statement is in use (null then), so that a statement
  // taken and given back on every use costs a lookup each way and no allocation.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> kept;

  sqlite3_stmt* take(std::string_view sql) {
    auto it = kept.find(sql);
    if (it == kept.end()) return nullptr;
    return std::exchange(it->second, nullptr);
  }
  // False when the statement is not kept (a twin is already idle, or the cache is full).
  bool put(sqlite3_stmt* stmt) {
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr || sqlite3_bind_parameter_count(stmt) > kMaxKeptParameters) return false;
    const std::string_view text(sql);
    if (auto it = kept.find(text); it != kept.end()) {
      if (it->second != nullptr) return false;
      it->second = stmt;
      return true;
    }
    if (kept.size() >= kCapacity) return false;
    kept.emplace(text, stmt);
    return true;
  }
  void clear() {
    for (auto& [sql, stmt] : kept) sqlite3_finalize(stmt);
    kept.clear();
  }
};

namespace {

thread_local SqlFailureLog* t_failure_log = nullptr;
std::atomic<WriteOutcomeListener> g_write_outcome{nullptr};

void tell_write_outcome(bool disk_full) {
  if (auto listener = g_write_outcome.load(std::memory_order_relaxed)) listener(disk_full);
}

SqlError error_of(sqlite3* db, int rc) {
  SqlError e;
  e.code = rc & 0xff;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  SqlFailureLog::note(e);
  if (e.code == SQLITE_FULL) tell_write_outcome(true);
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

// The automatic checkpoint, which a log hook of our own replaces: every 4,096 frames (16 MiB of
// 4 KiB pages) instead of SQLite's 1,000, so that the small writes of an intake or an upload
// pay a quarter of the checkpoints' syncs and copy each changed page fewer times.
constexpr int kAutoCheckpointFrames = 4096;

bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return text.size() == word.size() || !std::isalnum(static_cast<unsigned char>(text[word.size()]));
}

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  return text;
}

// BEGIN IMMEDIATE and BEGIN EXCLUSIVE take SQLite's write lock, though SQLite calls them
// read-only statements.
bool begins_write_transaction(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  std::string_view text = skip_space(sql ? sql : "");
  if (!starts_with_word(text, "BEGIN")) return false;
  text = skip_space(text.substr(5));
  return starts_with_word(text, "IMMEDIATE") || starts_with_word(text, "EXCLUSIVE");
}

bool busy_write_statement(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s)) return true;
  }
  return false;
}

bool busy_statement(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) return true;
  }
  return false;
}

std::expected<void, SqlError> enter_gate(WriteLink* link, sqlite3_stmt* stmt) {
  // A statement already stepping passed here on its first step.
  if (!link || !link->gate || link->held || sqlite3_stmt_busy(stmt)) return {};
  if (sqlite3_stmt_readonly(stmt) && !begins_write_transaction(stmt)) return {};
  if (!link->gate->acquire(link->wait, link->on_wait)) {
    SqlError e{SQLITE_BUSY, SQLITE_BUSY, "database is locked"};
    SqlFailureLog::note(e);
    return std::unexpected(std::move(e));
  }
  link->held = true;
  return {};
}

// A log that outgrew its threshold is restarted while no writer of ours can interfere; readers
// still on older snapshots make it BUSY, and a later commit tries again.
void restart_log_if_due(WriteLink& link, sqlite3* db) {
  if (link.restart_frames <= 0) return;
  auto& gate = *link.gate;
  if (link.wal_frames < link.restart_frames) {
    gate.restart_due_frames = 0;
    return;
  }
  const std::int64_t due =
      gate.restart_due_frames > 0 ? gate.restart_due_frames : link.restart_frames;
  if (link.wal_frames < due || busy_statement(db)) return;
  sqlite3_busy_timeout(db, link.checkpoint_busy_ms);
  const int rc =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  sqlite3_busy_timeout(db, link.busy_ms);
  if (rc == SQLITE_OK) {
    link.wal_frames = 0;
    gate.restart_due_frames = 0;
  } else {
    gate.restart_due_frames = link.wal_frames + link.restart_frames / 2;
  }
}

void leave_gate_if_done(WriteLink* link, sqlite3* db) {
  if (!link || !link->held) return;
  if (!sqlite3_get_autocommit(db) || busy_write_statement(db)) return;
  restart_log_if_due(*link, db);
  link->held = false;
  link->gate->release();
}

// A committed change of the watched table is told once the transaction ended, whatever its
// journal mode (the log hook runs only with a write-ahead log).
void tell_watched_commit(WriteLink* link, sqlite3* db) {
  if (!link || !link->watched_changed || !sqlite3_get_autocommit(db)) return;
  link->watched_changed = false;
  if (link->on_watched_commit) link->on_watched_commit();
}

void note_watched_change(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* link = static_cast<WriteLink*>(arg);
  if (!link->watched_changed && link->watched_table == table) link->watched_changed = true;
}

void forget_watched_change(void* arg) { static_cast<WriteLink*>(arg)->watched_changed = false; }

int note_log_size(void* arg, sqlite3* db, const char* schema, int frames) {
  static_cast<WriteLink*>(arg)->wal_frames = frames;
  tell_write_outcome(false);
  if (frames >= kAutoCheckpointFrames) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

// Counters and byte totals add up in 64 bits and stop at the largest value: SQLite's own `+`
// would turn them into REAL, which no reader of these columns accepts, and SUM() would fail.
std::int64_t clamp_to_int64(sqlite3_value* value) {
  if (sqlite3_value_numeric_type(value) == SQLITE_FLOAT) {
    const double d = sqlite3_value_double(value);
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return sqlite3_value_int64(value);
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

void sat_add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int64(ctx, add_saturating(clamp_to_int64(argv[0]), clamp_to_int64(argv[1])));
}

struct SatSum {
  std::int64_t total;
  bool any;
};

void sat_sum_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  auto* acc = static_cast<SatSum*>(sqlite3_aggregate_context(ctx, sizeof(SatSum)));
  if (acc == nullptr) return;
  acc->total = add_saturating(acc->total, clamp_to_int64(argv[0]));
  acc->any = true;
}

// NULL over no value, as SUM().
void sat_sum_final(sqlite3_context* ctx) {
  auto* acc = static_cast<SatSum*>(sqlite3_aggregate_context(ctx, 0));
  if (acc == nullptr || !acc->any) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_int64(ctx, acc->total);
  }
}

void register_functions(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(db, "sat_add", 2, kFlags, nullptr, sat_add, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "sat_sum", 1, kFlags, nullptr, nullptr, sat_sum_step,
                             sat_sum_final, nullptr);
}

}  // namespace

void set_write_outcome_listener(WriteOutcomeListener listener) { g_write_outcome.store(listener); }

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
  return SqlError{
      SQLITE_MISMATCH, SQLITE_MISMATCH,
      "Integer " + std::to_string(value) + " out of range at index " + std::to_string(index)};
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
    if (t == ColumnType::Real || t == ColumnType::Integer)
      return sqlite3_column_double(stmt_, index);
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
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      link_(std::exchange(other.link_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    drop();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    link_ = std::exchange(other.link_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { drop(); }

void Statement::drop() {
  if (!stmt_) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  sqlite3_reset(stmt);
  tell_watched_commit(link_, db_);
  sqlite3_clear_bindings(stmt);
  if (!cache_ || !cache_->put(stmt)) sqlite3_finalize(stmt);
  leave_gate_if_done(link_, db_);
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
  if (auto entered = enter_gate(link_, stmt_); !entered) return std::unexpected(entered.error());
  const int rc = sqlite3_step(stmt_);
  // A statement that still yields rows has not committed yet (RETURNING in autocommit).
  if (rc != SQLITE_ROW) tell_watched_commit(link_, db_);
  if (rc == SQLITE_ROW) {
    leave_gate_if_done(link_, db_);
    return true;
  }
  if (rc == SQLITE_DONE) {
    leave_gate_if_done(link_, db_);
    return false;
  }
  auto err = error_of(db_, rc);
  sqlite3_reset(stmt_);
  leave_gate_if_done(link_, db_);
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
  tell_watched_commit(link_, db_);
  sqlite3_clear_bindings(stmt_);
  leave_gate_if_done(link_, db_);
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
  register_functions(db);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      link_(std::move(other.link_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    link_ = std::move(other.link_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}
Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) cache_->clear();
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  // Closing ended any transaction it had open.
  if (link_ && link_->held) {
    link_->held = false;
    link_->gate->release();
  }
  link_.reset();
}

void Connection::attach_write_link(WriteLink link) {
  link_ = std::make_unique<WriteLink>(std::move(link));
  if (!db_) return;
  sqlite3_wal_hook(db_, note_log_size, link_.get());
  // Rows deleted by the truncate optimisation (a DELETE without WHERE) or replaced on conflict
  // are not seen here; the queue's statements delete with a WHERE.
  if (!link_->watched_table.empty()) {
    sqlite3_update_hook(db_, note_watched_change, link_.get());
    sqlite3_rollback_hook(db_, forget_watched_change, link_.get());
  }
}

SqlError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

SqlError Connection::no_rows_error() {
  return SqlError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"};
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  if (sqlite3_stmt* kept = cache_->take(sql))
    return Statement(db_, kept, link_.get(), cache_.get());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"});
  // Only a statement compiled from the whole text is found again by that text.
  const bool whole = tail == sql.data() + sql.size();
  return Statement(db_, stmt, link_.get(), whole ? cache_.get() : nullptr);
}

std::expected<Statement, SqlError> Connection::prepare_bound(std::string_view sql,
                                                             const Params& params) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(b.error());
  return stmt;
}

std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) {
  // Statement by statement, as sqlite3_exec would, so that each write passes the gate.
  const char* rest = sql.data();
  const char* const end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &next);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    rest = next;
    if (!raw) continue;  // white space or a comment
    Statement stmt(db_, raw, link_.get());
    if (auto done = stmt.execute(); !done) return std::unexpected(done.error());
  }
  return {};
}

std::expected<std::int64_t, SqlError> Connection::execute(std::string_view sql,
                                                          const Params& params) {
  auto stmt = prepare_bound(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->execute();
}

std::expected<Transaction, SqlError> Connection::transaction(TxMode mode) {
  auto r = execute_batch(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(r.error());
  return Transaction(this);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::file_name() const {
  const char* f = sqlite3_db_filename(db_, "main");
  return f ? f : "";
}

void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Connection::release_memory() {
  // Statements compiled with their triggers are large, and every pooled connection keeps up to
  // a cache's worth of them.
  if (cache_) cache_->clear();
  if (db_) sqlite3_db_release_memory(db_);
}

}  // namespace tovrel::database
