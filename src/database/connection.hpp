#pragma once
// The per-user database: where its file lives, the connection pool on it, the process-wide
// pool handle and the ready flag the long-lived workers wait for.
//
// What always holds for a pool:
// - every connection ran the pool's set-up when it was opened, and the busy time-out of the
//   settings wins over one in the set-up;
// - a write checkout takes the file's write gate before a connection, so no connection is held
//   while waiting for the other writers, and keeps the gate until the connection is back;
// - a connection comes back rolled back when its user left a transaction open;
// - a retired pool hands out nothing (NOT_INITIALIZED_TEXT), and connections still out when it
//   retired are closed on their return;
// - grouped writes run on the pool's one writer thread; a retired pool answers those waiting
//   and later ones with NOT_INITIALIZED_TEXT, and the pool's end joins that thread;
// - the reaper closes idle connections past their lifetime, and those idle too long but for the
//   newest `min_idle`; one kept idle a whole reaper interval gives back its page cache and
//   compiled statements.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/sqlite.hpp"
#include "database/write_gate.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::database {

// Connection set-up run once on every new pooled connection. No memory map: SQLite drops a
// connection's whole map at every read transaction that finds another connection's commit, and
// with many connections on one file those unmaps (each interrupting every CPU the process runs
// on) cost more than reading the pages with pread.
inline constexpr std::string_view PREFERRED_PRAGMA_BATCH =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA cache_size=-64000;\n"
    "PRAGMA temp_store=MEMORY;\n"
    "PRAGMA mmap_size=0;\n"
    "PRAGMA busy_timeout=15000;\n"
    "PRAGMA foreign_keys=ON;";

// Used when a pool with the preferred set-up cannot hand out a working connection.
inline constexpr std::string_view FALLBACK_PRAGMA_BATCH =
    "PRAGMA journal_mode=TRUNCATE;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA cache_size=-64000;\n"
    "PRAGMA temp_store=MEMORY;\n"
    "PRAGMA mmap_size=0;\n"
    "PRAGMA busy_timeout=15000;\n"
    "PRAGMA foreign_keys=ON;";

// What SQLite's page caches hold in total, every connection of every pool together: a connection
// in use keeps its own cache size, and past this bound SQLite reuses cached pages instead of
// taking more (24 connections of 64 MB could otherwise keep 1.5 GB after browsing every page).
inline constexpr std::int64_t SQLITE_HEAP_LIMIT_BYTES = std::int64_t{128} << 20;

inline constexpr std::string_view POOL_TIMEOUT_TEXT = "timed out waiting for connection";
inline constexpr std::string_view NOT_INITIALIZED_TEXT =
    "Database não inicializado. Faça login primeiro.";
inline constexpr std::string_view DB_FILE_NAME = "tovrel.db";

using PoolClock = std::function<std::chrono::steady_clock::time_point()>;

// One write handed to the pool's group commit (Pool::write_grouped): runs its statements on the
// connection it is given and answers true to keep them, false to undo them alone. It neither
// begins nor ends a transaction, and uses no other connection.
using WriteUnit = std::function<bool(Connection&)>;

struct GroupedWriteFailure {
  bool checkout = false;  // no gate or connection was had: `text` is the checkout's failure
  std::string text;       // else SQLite's words for the failed begin or commit
};

class WriteGroup;

struct PoolSettings {
  std::size_t max_connections = 24;
  std::size_t min_idle = 0;  // kept open by the reaper; none is opened before a checkout
  std::chrono::milliseconds checkout_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds verify_timeout = std::chrono::seconds(5);
  bool test_on_checkout = true;
  // The checkout test runs only for a connection idle at least this long.
  std::chrono::milliseconds test_idle_after = std::chrono::seconds(30);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds reaper_interval = std::chrono::seconds(30);
  std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(15000);
  // How long a writer waits for this process's other writers ("database is locked" after it),
  // before SQLite's busy time-out waits for other processes; the busy time-out when absent.
  std::optional<std::chrono::milliseconds> write_wait;
  // The write-ahead log is cut back to this size whenever it restarts.
  std::int64_t journal_size_limit = 16LL * 1024 * 1024;
  // A commit that leaves the log this large runs a RESTART checkpoint (0: never).
  std::int64_t wal_restart_bytes = 32LL * 1024 * 1024;
  // Busy time-out of the checkpoints: a reader in the way means "try later", not a stall.
  std::chrono::milliseconds checkpoint_busy_timeout = std::chrono::milliseconds(50);
  // Group commit: at most this many writes share a transaction, and none is started in one
  // older than `group_max_hold` (it waits for the next), so that a write's wait stays short.
  std::size_t group_max_writes = 64;
  std::chrono::milliseconds group_max_hold = std::chrono::milliseconds(10);
  std::string preferred_setup{PREFERRED_PRAGMA_BATCH};
  std::string fallback_setup{FALLBACK_PRAGMA_BATCH};
  // Measures connection lifetime and idle time; empty means steady_clock::now.
  PoolClock clock;
  // Where the database file is looked for.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

struct PoolStatus {
  std::size_t connections = 0;  // open, idle or checked out
  std::size_t idle = 0;
  std::size_t checked_out = 0;
  bool retired = false;
};

namespace detail {
struct PoolState;
struct PoolEntry {
  Connection conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point last_used;
  bool cache_given_back = false;  // since it was last returned
};
}  // namespace detail

// A checked-out connection; it goes back to its pool when dropped, rolled back first when a
// transaction was left open.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return entry_->conn; }
  Connection* operator->() { return &entry_->conn; }
  Connection& get() { return entry_->conn; }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<detail::PoolState> state, detail::PoolEntry entry);
  void give_back();

  std::shared_ptr<detail::PoolState> state_;
  std::optional<detail::PoolEntry> entry_;
  WriteGate* gate_ = nullptr;  // held for a write checkout, released after the connection
};

class Pool;
using PoolHandle = std::shared_ptr<Pool>;

// A pool that was retired answers every checkout with NOT_INITIALIZED_TEXT, the text callers
// already back off on.
class Pool {
 public:
  // Builds a pool whose connections run `setup` when opened; opens no connection yet.
  // Failure: "Erro ao criar pool: " and the cause.
  static std::expected<PoolHandle, std::string> build(const std::filesystem::path& db_file,
                                                      std::string setup,
                                                      PoolSettings settings = {});
  // Builds and verifies a pool with the preferred set-up, falling back to the rollback-journal
  // set-up when no working connection can be had.
  static std::expected<PoolHandle, std::string> open(const std::filesystem::path& db_file,
                                                     PoolSettings settings = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Checks out a connection within the checkout time-out ("timed out waiting for connection").
  std::expected<PooledConnection, std::string> get();
  std::expected<PooledConnection, std::string> get_with_timeout(std::chrono::milliseconds timeout);
  // For a write: this process's write gate first, then a connection, so that no connection is
  // held while waiting for the other writers; the gate is held until the connection is given
  // back. Not granted within the write wait: "database is locked".
  std::expected<PooledConnection, std::string> get_for_write();
  // Hands `unit` to the pool's writer thread, which runs it in a write transaction shared with
  // other threads' writes, inside a savepoint of its own (see WriteGroup); answers once that
  // transaction committed. A thread that holds the write gate already runs it alone in a
  // transaction of its own.
  std::expected<void, GroupedWriteFailure> write_grouped(const WriteUnit& unit);
  // Grouped writes handed in and not answered yet. For the tests: defined in
  // tests/support/database, never in the program.
  std::size_t grouped_writes_waiting() const;

  const std::filesystem::path& path() const;
  // Shared by every pool of this process on the same file.
  WriteGate& write_gate() const;
  const std::string& setup() const;
  const PoolSettings& settings() const;
  PoolStatus status() const;

  // Closes expired and idle connections; the reaper runs this every reaper interval.
  void reap();
  // Frees what the idle connections' page caches hold (they fill again on use).
  void release_idle_memory();

  // Takes the pool out of service: refuses new checkouts, closes idle connections and waits up
  // to `wait` for checked-out ones to come back (they are closed on return).
  std::expected<void, std::string> retire(std::chrono::milliseconds wait);

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state);
  // The writer thread behind write_grouped.
  WriteGroup& write_group() const;
  std::shared_ptr<detail::PoolState> state_;
  std::jthread reaper_;
};

// A pool with the standard settings whose connections run `pragma_batch` when opened.
std::expected<PoolHandle, std::string> build_pool_for(const std::filesystem::path& db_file,
                                                      std::string pragma_batch,
                                                      PoolSettings settings = {});

// Every pool still alive on `db_file`: the published one and older ones callers still hold.
std::vector<PoolHandle> live_pools_on(const std::filesystem::path& db_file);

// Checks out one connection within the verification time-out and runs "SELECT 1".
std::expected<void, std::string> verify_pool_connection(Pool& pool);

// A TRUNCATE checkpoint of the pool's write-ahead log, under the write gate with the short busy
// time-out: true when the log was emptied, false when a writer or reader was in the way (try
// later). Nothing to do (rollback journal) counts as done.
std::expected<bool, std::string> truncate_write_ahead_log(Pool& pool);

// ---- process-wide state ----

struct GlobalPoolSlot {
  std::mutex mutex;
  std::optional<PoolHandle> pool;
};
// The pool of the user who signed in last (never destroyed: no thread is joined at exit).
extern GlobalPoolSlot& GLOBAL_POOL;
// Set true only by the bootstrap once the database is migrated and recovered.
inline constinit std::atomic<bool> DATABASE_READY{false};

inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{250};

// How long get_pool waits for the bootstrap to create the tables of the pool it published.
inline constexpr std::chrono::seconds SCHEMA_WAIT_LIMIT{75};

// A clone of the published pool, or "Database não inicializado. Faça login primeiro.". While a
// bootstrap is creating the tables of the published pool's file, waits until they exist (a
// caller would otherwise meet "no such table"); past SCHEMA_WAIT_LIMIT it answers the
// not-initialised text.
std::expected<PoolHandle, std::string> get_pool();
// Gives back what much work leaves behind: the published pool's idle page caches, then the
// allocator's free heap.
void give_memory_back();
// A list of this many rows or more is a large page's: reading one of its pages leaves page
// caches and the sort's heap behind.
inline constexpr std::int64_t LARGE_PAGE_ROWS = 10'000;
// The least time between two give-backs after pages, so that a page polled every second does
// not trim the heap on each poll.
inline constexpr std::chrono::seconds PAGE_GIVE_BACK_SPACING{5};
// After a command that read a page of a list of `list_rows` rows: gives memory back when the list
// is large and the last give-back after a page is at least PAGE_GIVE_BACK_SPACING old. A large
// page that came sooner is owed one: the next page past the spacing, of any list, gives back.
// Answers whether it did. Call once the page's connection is back in the pool.
bool give_memory_back_after_page(std::int64_t list_rows, std::chrono::steady_clock::time_point now =
                                                             std::chrono::steady_clock::now());
// Marks `db_file` as opened without its tables for as long as it lives: get_pool does not hand
// out a published pool on that file meanwhile. Held by the bootstrap from opening the file until
// its tables are created.
class SchemaPending {
 public:
  explicit SchemaPending(const std::filesystem::path& db_file);
  ~SchemaPending();
  SchemaPending(const SchemaPending&) = delete;
  SchemaPending& operator=(const SchemaPending&) = delete;

 private:
  std::filesystem::path key_;
};
// The published pool as it is now, without waiting for its tables.
std::optional<PoolHandle> published_pool();
// While alive, get_pool on this thread answers `pool`: work that belongs to one user's database
// writes there even after another database was published (a retired pool refuses checkouts).
class PoolBinding {
 public:
  explicit PoolBinding(PoolHandle pool);
  ~PoolBinding();
  PoolBinding(const PoolBinding&) = delete;
  PoolBinding& operator=(const PoolBinding&) = delete;

 private:
  PoolHandle pool_;
  const PoolHandle* outer_;
};
// A pass of work that belongs to the database it began on: get_pool on this thread answers that
// pool while the pass lives, and the pass can tell when another database was published since
// (it then ends instead of working for a database no longer open).
class PoolPass {
 public:
  explicit PoolPass(PoolHandle pool) : pool_(std::move(pool)), bound_(pool_) {}
  PoolPass(const PoolPass&) = delete;
  PoolPass& operator=(const PoolPass&) = delete;

  const PoolHandle& pool() const { return pool_; }
  bool switched() const;

 private:
  PoolHandle pool_;
  PoolBinding bound_;
};
// The pool get_pool would answer on this thread, without waiting: the bound one, else the
// published one.
std::optional<PoolHandle> current_pool();
// Publishes `pool` (an empty handle clears the slot); the previous pool is released.
void set_global_pool(PoolHandle pool);

namespace detail {
// Files opened by a bootstrap whose tables are not created yet (by file key), and the callers
// of get_pool waiting in that window.
struct SchemaWindow {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::filesystem::path> files;
  std::size_t waiters = 0;
};
SchemaWindow& schema_window();
}  // namespace detail

// The ready flag is set and a pool is published.
bool database_ready();
// Polls flag and pool until both say ready. False only when `stop` was requested.
bool wait_for_database_initialized(std::stop_token stop = {},
                                   std::chrono::milliseconds interval = READY_POLL_INTERVAL);

// ---- locations ----

// The application data folder (not created).
std::expected<std::filesystem::path, std::string> get_app_data_dir();
// The longest user id: one file name.
inline constexpr std::size_t kMaxUserIdBytes = 255;
// True when `user_id` can be used as exactly one folder name.
bool is_valid_user_folder_name(std::string_view user_id);
// Creates the user's folder (with missing parents) and answers the database file's path;
// an id that is not one plain folder name is refused and nothing is created.
std::expected<std::filesystem::path, std::string> get_user_db_path(std::string_view user_id);

// Integrity check of an existing file, then the pool, published in GLOBAL_POOL.
std::expected<PoolHandle, std::string> init_database(std::filesystem::path db_file,
                                                     PoolSettings settings = {});

}  // namespace tovrel::database
