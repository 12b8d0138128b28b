#include "database/connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "database/pending_signal.hpp"
#include "database/write_group.hpp"
#include "platform/allocator.hpp"
#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "platform/paths.hpp"
#include "runtime/sleep.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {

namespace {
constexpr std::string_view kTarget = "app::database::connection";
using SteadyClock = std::chrono::steady_clock;

int to_int_ms(std::chrono::milliseconds ms) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, 0x7fffffff));
}

// One spelling per file, so that pools opened through different paths to it compare equal.
std::filesystem::path file_key(const std::filesystem::path& db_file,
                               const platform::FileSystem& fs = platform::real_filesystem()) {
  if (auto key = platform::weakly_canonical(fs, db_file.string())) return *key;
  std::error_code ec;
  auto key = std::filesystem::absolute(db_file, ec).lexically_normal();
  return ec ? db_file.lexically_normal() : key;
}

// Every pool still alive, by file: a reset must retire the pools on its file, not others.
struct LivePools {
  std::mutex mutex;
  std::vector<std::pair<std::filesystem::path, std::weak_ptr<Pool>>> pools;
};

LivePools& live_pools() {
  static auto* registry = new LivePools();  // never destroyed: pools may outlive exit
  return *registry;
}

// One write gate per file, shared by its pools: a pool opened again on the same file (a new
// sign-in) must not write beside an older one still in use.
std::shared_ptr<WriteGate> gate_for_file(const std::filesystem::path& key) {
  static auto* mutex = new std::mutex();
  static auto* gates =
      new std::vector<std::pair<std::filesystem::path, std::weak_ptr<WriteGate>>>();
  std::lock_guard lock(*mutex);
  std::erase_if(*gates, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [path, weak] : *gates) {
    if (path != key) continue;
    if (auto gate = weak.lock()) return gate;
  }
  auto gate = std::make_shared<WriteGate>();
  gates->emplace_back(key, gate);
  return gate;
}

void register_live_pool(const PoolHandle& pool) {
  auto key = file_key(pool->path());
  auto& r = live_pools();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.pools, [](const auto& entry) { return entry.second.expired(); });
  r.pools.emplace_back(std::move(key), pool);
}
}  // namespace

namespace detail {

struct PoolState : std::enable_shared_from_this<PoolState> {
  std::filesystem::path path;
  std::string setup;
  PoolSettings settings;
  std::shared_ptr<WriteGate> gate;

  mutable std::mutex mutex;
  std::condition_variable_any returned;  // a connection came back or a slot was freed
  std::deque<PoolEntry> idle;            // most recently used at the back
  std::size_t total = 0;                 // open or being opened
  std::size_t checked_out = 0;           // handed out or being tested/opened for a checkout
  // Checked out but waiting for the write gate. The gate's holder may open one connection
  // beyond the limit for each of them, so that it never waits for a connection held by a
  // thread that waits for it (no lock-order deadlock between gate and pool).
  std::size_t parked = 0;
  bool retired = false;  // no new checkouts, returns are closed
  bool dropped = false;  // the Pool is gone; returns are closed
  std::unique_ptr<WriteGroup> group;

  // The reaper sleeps on its own condition so returns do not wake it.
  std::mutex reaper_mutex;
  std::condition_variable_any reaper_wake;

  SteadyClock::time_point now() const {
    return settings.clock ? settings.clock() : SteadyClock::now();
  }
  bool slot_free(bool holds_gate) const {
    return total < settings.max_connections + (holds_gate ? parked : 0);
  }
  bool expired(const PoolEntry& e, SteadyClock::time_point at) const {
    return at - e.created >= settings.max_lifetime;
  }
  bool idle_too_long(const PoolEntry& e, SteadyClock::time_point at) const {
    return at - e.last_used >= settings.idle_timeout;
  }

  std::expected<Connection, std::string> open_connection() {
    auto conn = Connection::open(path, /*create=*/true, /*uri=*/true);
    if (!conn) return std::unexpected(conn.error().message);
    conn->set_busy_timeout(to_int_ms(settings.busy_timeout));
    if (auto r = conn->execute_batch(setup); !r) return std::unexpected(r.error().message);
    // The setting wins over a busy_timeout pragma of the set-up.
    conn->set_busy_timeout(to_int_ms(settings.busy_timeout));
    if (auto r = conn->execute_batch(
            fmt::format("PRAGMA journal_size_limit={}", settings.journal_size_limit));
        !r) {
      return std::unexpected(r.error().message);
    }
    auto page = conn->query_scalar<std::int64_t>("PRAGMA page_size");
    if (!page) return std::unexpected(page.error().message);
    WriteLink link;
    link.gate = gate;
    link.wait = settings.write_wait.value_or(settings.busy_timeout);
    link.on_wait = [weak = weak_from_this()](bool waiting) {
      if (auto self = weak.lock()) self->park(waiting);
    };
    link.restart_frames = *page > 0 ? settings.wal_restart_bytes / *page : 0;
    link.checkpoint_busy_ms = to_int_ms(settings.checkpoint_busy_timeout);
    link.busy_ms = to_int_ms(settings.busy_timeout);
    // Whoever shows the queue's counts hears of every committed change, by any path.
    link.watched_table = "uploads";
    link.on_watched_commit = signal_queue_changed;
    conn->attach_write_link(std::move(link));
    return std::move(*conn);
  }

  // Closes idle connections past their lifetime, and those idle too long beyond min_idle. A
  // connection kept that has been idle a whole pass gives back its page cache: reads after the
  // last give-back (a page's polls after a run) would otherwise keep theirs until it closes.
  void reap() {
    std::vector<PoolEntry> doomed;
    bool gave_back = false;
    {
      std::lock_guard lock(mutex);
      const auto at = now();
      std::deque<PoolEntry> keep;
      const std::size_t n = idle.size();
      for (std::size_t i = 0; i < n; ++i) {
        auto& e = idle[i];
        const bool among_newest_kept = n - i <= settings.min_idle;
        if (expired(e, at) || (!among_newest_kept && idle_too_long(e, at))) {
          doomed.push_back(std::move(e));
        } else {
          if (!e.cache_given_back && at - e.last_used >= settings.reaper_interval) {
            e.conn.release_memory();
            e.cache_given_back = true;
            gave_back = true;
          }
          keep.push_back(std::move(e));
        }
      }
      idle.swap(keep);
      total -= doomed.size();
    }
    if (!doomed.empty()) returned.notify_all();
    if (gave_back || !doomed.empty()) platform::give_back_free_heap();
  }

  void park(bool waiting) {
    {
      std::lock_guard lock(mutex);
      if (waiting) {
        ++parked;
      } else {
        --parked;
      }
    }
    if (waiting) returned.notify_all();
  }

  // Takes every idle connection out; the caller closes them with no lock held.
  std::deque<PoolEntry> drain_idle_locked() {
    std::deque<PoolEntry> out;
    out.swap(idle);
    total -= out.size();
    return out;
  }
};

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> state,
                                   detail::PoolEntry entry)
    : state_(std::move(state)), entry_(std::move(entry)) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : state_(std::move(other.state_)),
      entry_(std::move(other.entry_)),
      gate_(std::exchange(other.gate_, nullptr)) {
  other.entry_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    gate_ = std::exchange(other.gate_, nullptr);
    other.entry_.reset();
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  // The gate goes last: the connection is back (or closed) before the next writer asks.
  struct GateRelease {
    WriteGate*& gate;
    ~GateRelease() {
      if (gate) std::exchange(gate, nullptr)->release();
    }
  } gate_release{gate_};
  if (!entry_ || !state_) return;
  auto& s = *state_;
  bool clean = true;
  if (entry_->conn.in_transaction()) {
    (void)entry_->conn.execute_batch("ROLLBACK");
    clean = !entry_->conn.in_transaction();
  }
  std::optional<detail::PoolEntry> doomed;
  {
    std::lock_guard lock(s.mutex);
    --s.checked_out;
    const auto at = s.now();
    // Beyond the limit (lent to the gate's holder) a connection is closed, not kept.
    const bool surplus = s.total > s.settings.max_connections;
    if (!clean || surplus || s.retired || s.dropped || s.expired(*entry_, at)) {
      --s.total;
      doomed = std::move(entry_);
    } else {
      entry_->last_used = at;
      entry_->cache_given_back = false;
      s.idle.push_back(std::move(*entry_));
    }
    entry_.reset();
  }
  // One connection back serves one waiter: waking every waiter on each return makes them all
  // fight for the lock, which under load costs more than the queries themselves. A connection
  // closed instead (pool retired or dropped, or the connection unusable) frees a slot that only
  // some waiters watch for, so all of them look.
  if (doomed) {
    s.returned.notify_all();
  } else {
    s.returned.notify_one();
  }
  doomed.reset();
  state_.reset();
}

// ---- Pool ----

Pool::Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

Pool::~Pool() {
  if (state_->group) state_->group->stop(std::string(NOT_INITIALIZED_TEXT));
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
  std::deque<detail::PoolEntry> doomed;
  {
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
    doomed = state_->drain_idle_locked();
  }
  state_->returned.notify_all();
}

std::expected<PoolHandle, std::string> Pool::build(const std::filesystem::path& db_file,
                                                   std::string setup, PoolSettings settings) {
  auto state = std::make_shared<detail::PoolState>();
  state->path = db_file;
  state->setup = std::move(setup);
  state->settings = std::move(settings);
  state->gate = gate_for_file(file_key(db_file));
  if (state->settings.max_connections == 0) {
    return std::unexpected(std::string("Erro ao criar pool: max_connections must be positive"));
  }
  PoolHandle pool(new Pool(state));
  try {
    // The Pool joins the writer before it goes, so the writer may check out through it.
    state->group = std::make_unique<WriteGroup>(
        state->settings.group_max_writes, state->settings.group_max_hold,
        [clock = state->settings.clock] { return clock ? clock() : SteadyClock::now(); },
        [raw = pool.get()] { return raw->get_for_write(); });
    pool->reaper_ = std::jthread([state](std::stop_token stop) {
      while (true) {
        {
          std::unique_lock lock(state->reaper_mutex);
          state->reaper_wake.wait_for(lock, stop, state->settings.reaper_interval,
                                      [] { return false; });
        }
        if (stop.stop_requested()) return;
        state->reap();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Erro ao criar pool: {}", e.what()));
  }
  register_live_pool(pool);
  return pool;
}

std::vector<PoolHandle> live_pools_on(const std::filesystem::path& db_file) {
  const auto key = file_key(db_file);
  std::vector<PoolHandle> out;
  auto& r = live_pools();
  std::lock_guard lock(r.mutex);
  for (const auto& [path, weak] : r.pools) {
    if (path != key) continue;
    if (auto pool = weak.lock()) out.push_back(std::move(pool));
  }
  return out;
}

void Pool::reap() { state_->reap(); }

void Pool::release_idle_memory() {
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->idle) sqlite3_db_release_memory(entry.conn.raw());
}

std::expected<PooledConnection, std::string> Pool::get() {
  return get_with_timeout(state_->settings.checkout_timeout);
}

std::expected<PooledConnection, std::string> Pool::get_with_timeout(
    std::chrono::milliseconds timeout) {
  auto& s = *state_;
  const auto deadline = SteadyClock::now() + timeout;
  std::string last_error;
  bool open_failure_logged = false;
  auto backoff = std::chrono::milliseconds(10);
  const bool holds_gate = s.gate->held_by_this_thread();
  std::unique_lock lock(s.mutex);
  while (true) {
    if (s.retired || s.dropped) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));

    if (!s.idle.empty()) {
      detail::PoolEntry entry = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(entry, s.now())) {
        --s.total;
        lock.unlock();
        { auto doomed = std::move(entry); }
        lock.lock();
        continue;
      }
      ++s.checked_out;
      // A connection in steady use is known to work; only one idle a while is tested.
      if (!s.settings.test_on_checkout || s.now() - entry.last_used < s.settings.test_idle_after) {
        return PooledConnection(state_, std::move(entry));
      }
      lock.unlock();
      auto healthy = entry.conn.execute_batch("SELECT 1");
      if (healthy) {
        lock.lock();
        if (!s.retired && !s.dropped) {
          lock.unlock();
          return PooledConnection(state_, std::move(entry));
        }
        lock.unlock();
        { PooledConnection closing(state_, std::move(entry)); }
        return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
      }
      { auto doomed = std::move(entry); }
      lock.lock();
      --s.checked_out;
      --s.total;
      last_error = healthy.error().message;
      s.returned.notify_all();
      continue;
    }

    if (s.slot_free(holds_gate)) {
      ++s.total;
      ++s.checked_out;
      lock.unlock();
      auto conn = s.open_connection();
      if (conn) {
        const auto at = s.now();
        PooledConnection out(state_, detail::PoolEntry{std::move(*conn), at, at});
        lock.lock();
        const bool closed = s.retired || s.dropped;
        lock.unlock();
        if (closed) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
        return out;
      }
      // One unopenable file fails every retry of this checkout alike: one ERROR is enough.
      telemetry::log(open_failure_logged ? telemetry::Level::Debug : telemetry::Level::Error,
                     kTarget, "[Database] - erro ao abrir conexão do pool",
                     {{"error", conn.error()}, {"path", s.path.string()}});
      open_failure_logged = true;
      lock.lock();
      --s.total;
      --s.checked_out;
      last_error = conn.error();
      s.returned.notify_all();
      if (SteadyClock::now() >= deadline) break;
      const auto retry_at = std::min(deadline, SteadyClock::now() + backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      // A connection given back meanwhile is taken here, so its wake-up is not lost.
      s.returned.wait_until(lock, retry_at,
                            [&] { return s.retired || s.dropped || !s.idle.empty(); });
      continue;
    }

    const bool ready = s.returned.wait_until(lock, deadline, [&] {
      return s.retired || s.dropped || !s.idle.empty() || s.slot_free(holds_gate);
    });
    if (!ready) break;
  }
  if (last_error.empty()) return std::unexpected(std::string(POOL_TIMEOUT_TEXT));
  return std::unexpected(fmt::format("{}: {}", POOL_TIMEOUT_TEXT, last_error));
}

std::expected<PooledConnection, std::string> Pool::get_for_write() {
  auto& gate = *state_->gate;
  const auto wait = state_->settings.write_wait.value_or(state_->settings.busy_timeout);
  if (!gate.acquire(wait)) return std::unexpected(std::string("database is locked"));
  // Held by this thread now: the checkout may open a connection beyond the limit for a writer
  // parked on the gate with one.
  auto conn = get();
  if (!conn) {
    gate.release();
    return conn;
  }
  conn->gate_ = &gate;
  return conn;
}

std::expected<void, GroupedWriteFailure> Pool::write_grouped(const WriteUnit& unit) {
  if (state_->gate->held_by_this_thread()) {
    // The writer would wait for the gate this thread holds.
    auto conn = get_for_write();
    if (!conn) return std::unexpected(GroupedWriteFailure{true, std::move(conn.error())});
    return WriteGroup::run_alone(conn->get(), unit);
  }
  return write_group().run(unit);
}

WriteGroup& Pool::write_group() const { return *state_->group; }

const std::filesystem::path& Pool::path() const { return state_->path; }
WriteGate& Pool::write_gate() const { return *state_->gate; }
const std::string& Pool::setup() const { return state_->setup; }
const PoolSettings& Pool::settings() const { return state_->settings; }

PoolStatus Pool::status() const {
  std::lock_guard lock(state_->mutex);
  return PoolStatus{state_->total, state_->idle.size(), state_->checked_out, state_->retired};
}

std::expected<void, std::string> Pool::retire(std::chrono::milliseconds wait) {
  auto& s = *state_;
  std::deque<detail::PoolEntry> doomed;
  {
    std::lock_guard lock(s.mutex);
    s.retired = true;
    doomed = s.drain_idle_locked();
  }
  s.group->close(std::string(NOT_INITIALIZED_TEXT));
  s.returned.notify_all();
  doomed.clear();
  std::unique_lock lock(s.mutex);
  if (!s.returned.wait_for(lock, wait, [&] { return s.checked_out == 0; })) {
    return std::unexpected(fmt::format("{} conexão(ões) do pool ainda em uso após {} ms",
                                       s.checked_out, wait.count()));
  }
  return {};
}

std::expected<PoolHandle, std::string> Pool::open(const std::filesystem::path& db_file,
                                                  PoolSettings settings) {
  static const bool bounded = [] {
    sqlite3_soft_heap_limit64(SQLITE_HEAP_LIMIT_BYTES);
    return true;
  }();
  (void)bounded;
  auto preferred = build(db_file, settings.preferred_setup, settings);
  if (!preferred) return preferred;
  auto verified = verify_pool_connection(**preferred);
  if (verified) return preferred;

  telemetry::warn(kTarget, "[Database] - WAL+mmap falhou, tentando fallback TRUNCATE",
                  {{"error", verified.error()}});
  preferred->reset();
  auto fallback = build(db_file, settings.fallback_setup, settings);
  if (!fallback) return fallback;
  auto fallback_verified = verify_pool_connection(**fallback);
  if (!fallback_verified) {
    telemetry::error(
        kTarget, "[Database] - falha ao obter conexão mesmo com fallback TRUNCATE",
        {{"original_error", verified.error()}, {"fallback_error", fallback_verified.error()}});
    return std::unexpected(fallback_verified.error());
  }
  telemetry::info(kTarget, "[Database] - pool conectado via fallback TRUNCATE");
  return fallback;
}

std::expected<PoolHandle, std::string> build_pool_for(const std::filesystem::path& db_file,
                                                      std::string pragma_batch,
                                                      PoolSettings settings) {
  return Pool::build(db_file, std::move(pragma_batch), std::move(settings));
}

std::expected<void, std::string> verify_pool_connection(Pool& pool) {
  auto conn = pool.get_with_timeout(pool.settings().verify_timeout);
  if (!conn)
    return std::unexpected(fmt::format("Timeout ao obter conexão do pool: {}", conn.error()));
  if (auto r = (*conn)->execute_batch("SELECT 1"); !r) {
    return std::unexpected(fmt::format("Erro de I/O na conexão: {}", r.error().message));
  }
  return {};
}

std::expected<bool, std::string> truncate_write_ahead_log(Pool& pool) {
  const auto& settings = pool.settings();
  WriteGateHold hold(pool.write_gate(), settings.checkpoint_busy_timeout);
  if (!hold) return false;
  auto conn = pool.get();
  if (!conn) return std::unexpected(conn.error());
  (*conn)->set_busy_timeout(to_int_ms(settings.checkpoint_busy_timeout));
  // Columns: busy, frames in the log, frames checkpointed; -1 frames outside WAL mode.
  auto busy = (*conn)->query_scalar<std::int64_t>("PRAGMA wal_checkpoint(TRUNCATE)");
  (*conn)->set_busy_timeout(to_int_ms(settings.busy_timeout));
  if (!busy) {
    if (busy.error().code == SQLITE_BUSY || busy.error().code == SQLITE_LOCKED) return false;
    return std::unexpected(busy.error().message);
  }
  return *busy == 0;
}

// ---- process-wide state ----

namespace {
GlobalPoolSlot& global_slot() {
  static auto* slot = new GlobalPoolSlot();
  return *slot;
}
}  // namespace

GlobalPoolSlot& GLOBAL_POOL = global_slot();

detail::SchemaWindow& detail::schema_window() {
  static auto* window = new SchemaWindow();
  return *window;
}

namespace {
thread_local const PoolHandle* t_bound_pool = nullptr;
}  // namespace

std::optional<PoolHandle> published_pool() {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.pool || !*slot.pool) return std::nullopt;
  return *slot.pool;
}

bool PoolPass::switched() const {
  const auto published = published_pool();
  return !published || *published != pool_;
}

std::optional<PoolHandle> current_pool() {
  if (t_bound_pool != nullptr) return *t_bound_pool;
  return published_pool();
}

PoolBinding::PoolBinding(PoolHandle pool) : pool_(std::move(pool)), outer_(t_bound_pool) {
  t_bound_pool = &pool_;
}

PoolBinding::~PoolBinding() { t_bound_pool = outer_; }

SchemaPending::SchemaPending(const std::filesystem::path& db_file) : key_(file_key(db_file)) {
  auto& window = detail::schema_window();
  std::lock_guard lock(window.mutex);
  window.files.push_back(key_);
}

SchemaPending::~SchemaPending() {
  auto& window = detail::schema_window();
  {
    std::lock_guard lock(window.mutex);
    auto& files = window.files;
    if (auto it = std::find(files.begin(), files.end(), key_); it != files.end()) files.erase(it);
  }
  window.changed.notify_all();
}

void give_memory_back() {
  if (auto pool = get_pool()) (*pool)->release_idle_memory();
  platform::give_back_free_heap();
}

bool give_memory_back_after_page(std::int64_t list_rows, SteadyClock::time_point now) {
  static std::mutex mutex;
  static std::optional<SteadyClock::time_point> last;
  // A large page read within the spacing: what it left is given back by the next page after it.
  static bool owed = false;
  {
    std::lock_guard lock(mutex);
    const bool large = list_rows >= LARGE_PAGE_ROWS;
    if (!large && !owed) return false;
    if (last && now >= *last && now - *last < PAGE_GIVE_BACK_SPACING) {
      owed = owed || large;
      return false;
    }
    last = now;
    owed = false;
  }
  give_memory_back();
  return true;
}

std::expected<PoolHandle, std::string> get_pool() {
  if (t_bound_pool != nullptr) return *t_bound_pool;
  auto& window = detail::schema_window();
  const auto deadline = SteadyClock::now() + SCHEMA_WAIT_LIMIT;
  for (;;) {
    auto pool = published_pool();
    if (!pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
    std::unique_lock lock(window.mutex);
    if (window.files.empty()) return std::move(*pool);
    const auto key = file_key((*pool)->path());
    if (std::find(window.files.begin(), window.files.end(), key) == window.files.end()) {
      return std::move(*pool);
    }
    // The published pool may change meanwhile (a reset, the next user): look again on each wake.
    ++window.waiters;
    const auto woke = window.changed.wait_until(lock, deadline);
    --window.waiters;
    if (woke == std::cv_status::timeout) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  }
}

void set_global_pool(PoolHandle pool) {
  std::optional<PoolHandle> previous;
  {
    auto& slot = global_slot();
    std::lock_guard lock(slot.mutex);
    previous = std::move(slot.pool);
    slot.pool.reset();
    if (pool) slot.pool = std::move(pool);
  }
  // The previous pool, when this was its last holder, is torn down outside the lock.
}

bool database_ready() { return DATABASE_READY.load() && get_pool().has_value(); }

bool wait_for_database_initialized(std::stop_token stop, std::chrono::milliseconds interval) {
  while (true) {
    if (database_ready()) return true;
    if (!runtime::sleep_for(stop, interval)) return false;
  }
}

// ---- locations ----

bool is_valid_user_folder_name(std::string_view user_id) {
  if (user_id.empty() || user_id == "." || user_id == "..") return false;
  if (user_id.size() > kMaxUserIdBytes) return false;
  return user_id.find('/') == std::string_view::npos &&
         user_id.find('\0') == std::string_view::npos;
}

std::expected<std::filesystem::path, std::string> get_app_data_dir() {
  auto dir = platform::app_data_dir();
  if (dir.empty()) {
    return std::unexpected(
        std::string("Não foi possível encontrar diretório de dados local do sistema"));
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> get_user_db_path(std::string_view user_id) {
  if (!is_valid_user_folder_name(user_id)) {
    return std::unexpected(std::string(
        "ID de usuário inválido: precisa ser um único nome de pasta (não vazio, até 255 bytes, "
        "sem \"/\", diferente de \".\" e \"..\")"));
  }
  auto base = get_app_data_dir();
  if (!base) return std::unexpected(base.error());
  const auto dir = *base / "users" / std::string(user_id);
  if (auto made = platform::create_private_dirs(dir); !made) {
    return std::unexpected(
        fmt::format("Erro ao criar diretório do usuário: {}", shared::os_error_text(made.error())));
  }
  return dir / DB_FILE_NAME;
}

// ---- opening ----

namespace {
std::expected<void, std::string> check_integrity(const std::filesystem::path& db_file,
                                                 std::chrono::milliseconds busy_timeout) {
  auto conn = Connection::open(db_file, /*create=*/true, /*uri=*/true);
  if (!conn) return std::unexpected(fmt::format("Erro ao abrir banco: {}", conn.error().message));
  // A checkpoint of another connection must not read as corruption.
  conn->set_busy_timeout(to_int_ms(busy_timeout));
  auto result = conn->query_scalar<std::string>("PRAGMA quick_check");
  if (!result) {
    return std::unexpected(fmt::format("Erro ao executar quick_check: {}", result.error().message));
  }
  if (shared::to_lower_ascii(*result) != "ok") {
    SqlError damaged{SQLITE_CORRUPT, SQLITE_CORRUPT,
                     fmt::format("database disk image is malformed (quick_check): {}", *result)};
    SqlFailureLog::note(damaged);
    return std::unexpected(std::move(damaged.message));
  }
  return {};
}
}  // namespace

std::expected<PoolHandle, std::string> init_database(std::filesystem::path db_file,
                                                     PoolSettings settings) {
  DATABASE_READY.exchange(false);

  if (platform::exists(*settings.fs, db_file.string())) {
    if (auto ok = check_integrity(db_file, settings.busy_timeout); !ok) {
      telemetry::error(kTarget, "[Database] - falha no teste inicial de integridade",
                       {{"error", ok.error()}});
      return std::unexpected(ok.error());
    }
  }

  auto pool = Pool::open(db_file, std::move(settings));
  if (!pool) return pool;
  set_global_pool(*pool);
  return pool;
}

}  // namespace tovrel::database
