#pragma once
// Thin RAII layer over SQLite. Errors carry SQLite's own sqlite3_errmsg text, because the
// error classifiers decide retries from those words.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tovrel::database {

class WriteGate;
struct StatementCache;

// How a pooled connection takes part in its process's write serialisation: a write statement or
// BEGIN IMMEDIATE first takes the gate, held until the transaction ends.
struct WriteLink {
  std::shared_ptr<WriteGate> gate;
  std::chrono::milliseconds wait{15000};  // then the write fails as "database is locked"
  std::function<void(bool waiting)> on_wait;
  // A commit that leaves this many frames in the log runs a RESTART checkpoint (0: never), with
  // the short busy time-out; the connection's own is put back after it.
  std::int64_t restart_frames = 0;
  int checkpoint_busy_ms = 0;
  int busy_ms = 0;

  // Told on the committing thread once a transaction that changed rows of `watched_table` has
  // committed (a failed statement may tell it spuriously, never a rollback); must not block.
  std::string watched_table;
  std::function<void()> on_watched_commit;

  bool held = false;
  bool watched_changed = false;  // the open transaction changed rows of watched_table
  std::int64_t wal_frames = 0;   // log size after this connection's last commit
};

// Told of every write outcome SQLite reports: true when a statement failed for a full disk,
// false after each commit into a write-ahead log. Runs on the writing thread; must not block or
// use the database. Null: nobody is told.
using WriteOutcomeListener = void (*)(bool disk_full);
void set_write_outcome_listener(WriteOutcomeListener listener);

struct SqlError {
  int code = 0;           // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code
  std::string message;    // sqlite3_errmsg wording, or the column-read wording

  const std::string& text() const { return message; }
};

// Collects the failures SQLite reports on this thread while it lives (every collector alive on
// the thread sees them), so that a caller that passes errors on as texts can still decide on
// the result codes behind them.
class SqlFailureLog {
 public:
  SqlFailureLog();
  ~SqlFailureLog();
  SqlFailureLog(const SqlFailureLog&) = delete;
  SqlFailureLog& operator=(const SqlFailureLog&) = delete;

  const std::vector<SqlError>& failures() const { return failures_; }
  // Records a failure found without SQLite reporting it (a quick_check that is not "ok").
  static void note(const SqlError& error);

 private:
  SqlFailureLog* outer_;
  std::vector<SqlError> failures_;
};

// A value bound to a statement parameter.
class SqlValue {
 public:
  using Storage =
      std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

  SqlValue() : v_(nullptr) {}
  SqlValue(std::nullptr_t) : v_(nullptr) {}
  SqlValue(std::nullopt_t) : v_(nullptr) {}
  SqlValue(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) SqlValue(T i)
      : v_(static_cast<std::int64_t>(i)) {}
  SqlValue(double d) : v_(d) {}
  SqlValue(const char* s) : v_(std::string(s)) {}
  SqlValue(std::string s) : v_(std::move(s)) {}
  SqlValue(std::string_view s) : v_(std::string(s)) {}
  SqlValue(std::vector<std::uint8_t> b) : v_(std::move(b)) {}
  template <typename T>
  SqlValue(const std::optional<T>& o) : SqlValue() {
    if (o) *this = SqlValue(*o);
  }

  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }

 private:
  Storage v_;
};

using Params = std::vector<SqlValue>;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// One result row; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string column_name(int index) const;
  ColumnType type(int index) const;
  bool is_null(int index) const { return type(index) == ColumnType::Null; }

  // Typed reads: a NULL or mismatched column fails with
  // "Invalid column type Null at index: 5, name: target_id".
  template <typename T>
  std::expected<T, SqlError> get(int index) const;

 private:
  std::expected<std::int64_t, SqlError> read_i64(int index) const;
  std::expected<double, SqlError> read_f64(int index) const;
  std::expected<std::string, SqlError> read_text(int index) const;
  std::expected<std::vector<std::uint8_t>, SqlError> read_blob(int index) const;
  SqlError type_error(int index) const;
  SqlError range_error(int index, std::int64_t value) const;

  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};

  sqlite3_stmt* stmt_;
};

class Statement {
 public:
  Statement() = default;
  // A statement with a cache goes back to it when dropped, reset, instead of being finalised.
  Statement(sqlite3* db, sqlite3_stmt* stmt, WriteLink* link = nullptr,
            StatementCache* cache = nullptr)
      : db_(db), stmt_(stmt), link_(link), cache_(cache) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, SqlError> bind(int index, const SqlValue& value);
  std::expected<void, SqlError> bind_all(const Params& params);
  // True when a row is available through row().
  std::expected<bool, SqlError> step();
  Row row() const { return Row(stmt_); }
  // Runs to completion; answers the number of rows changed.
  std::expected<std::int64_t, SqlError> execute();
  void reset();
  sqlite3_stmt* raw() const { return stmt_; }

  // Steps through every row, collecting what `map` makes of each.
  template <typename T>
  std::expected<std::vector<T>, SqlError> collect(
      const std::function<std::expected<T, SqlError>(const Row&)>& map) {
    std::vector<T> out;
    while (true) {
      auto more = step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = map(row());
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }

 private:
  SqlError last_error() const;
  void drop();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  WriteLink* link_ = nullptr;
  StatementCache* cache_ = nullptr;
};

enum class TxMode { Deferred, Immediate };

class Connection;

// Rolls back when dropped without commit().
class Transaction {
 public:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, SqlError> commit();
  std::expected<void, SqlError> rollback();
  Connection& connection() { return *conn_; }

 private:
  Connection* conn_;
};

class Connection {
 public:
  // Opens (creating when absent) the database file; ":memory:" for a private in-memory one.
  // `uri` lets SQLite read "file:" names as URIs.
  static std::expected<Connection, SqlError> open(const std::filesystem::path& path,
                                                  bool create = true, bool uri = false);

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  std::expected<Statement, SqlError> prepare(std::string_view sql);
  std::expected<void, SqlError> execute_batch(std::string_view sql);
  std::expected<std::int64_t, SqlError> execute(std::string_view sql, const Params& params = {});

  template <typename T>
  std::expected<std::vector<T>, SqlError> query_map(
      std::string_view sql, const Params& params,
      const std::function<std::expected<T, SqlError>(const Row&)>& map) {
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->template collect<T>(map);
  }

  // Absent when the query yields no row.
  template <typename T>
  std::expected<std::optional<T>, SqlError> query_optional(
      std::string_view sql, const Params& params,
      const std::function<std::expected<T, SqlError>(const Row&)>& map) {
    auto stmt = prepare_bound(sql, params);
    if (!stmt) return std::unexpected(stmt.error());
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<T>{};
    auto value = map(stmt->row());
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  // Fails with "Query returned no rows" when the query yields no row.
  template <typename T>
  std::expected<T, SqlError> query_row(
      std::string_view sql, const Params& params,
      const std::function<std::expected<T, SqlError>(const Row&)>& map) {
    auto row = query_optional<T>(sql, params, map);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(no_rows_error());
    return std::move(**row);
  }

  // First column of the first row.
  template <typename T>
  std::expected<T, SqlError> query_scalar(std::string_view sql, const Params& params = {}) {
    return query_row<T>(sql, params, [](const Row& r) { return r.get<T>(0); });
  }

  std::expected<Transaction, SqlError> transaction(TxMode mode = TxMode::Deferred);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  std::string file_name() const;
  void set_busy_timeout(int ms);
  // Gives back what the connection keeps between uses, its compiled statements and its page
  // cache; both fill again on use. Only for a connection no statement of which is in use.
  void release_memory();
  SqlError last_error() const;

  // Joins the process's write serialisation of this file (see WriteLink).
  void attach_write_link(WriteLink link);

  static SqlError no_rows_error();

 private:
  explicit Connection(sqlite3* db);
  std::expected<Statement, SqlError> prepare_bound(std::string_view sql, const Params& params);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<WriteLink> link_;  // stable address: statements and the log hook point at it
  // Compiled statements kept for their next use; compiling costs more than most statements run.
  std::unique_ptr<StatementCache> cache_;
};

template <typename T>
std::expected<T, SqlError> Row::get(int index) const {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if (is_null(index)) return T{};
    auto v = get<Inner>(index);
    if (!v) return std::unexpected(v.error());
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = read_i64(index);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = read_i64(index);
    if (!v) return std::unexpected(v.error());
    if constexpr (!std::is_same_v<T, std::int64_t>) {
      if (!std::in_range<T>(*v)) return std::unexpected(range_error(index, *v));
    }
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(index);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return read_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace tovrel::database
