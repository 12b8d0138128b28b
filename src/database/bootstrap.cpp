/*
 * Opens a user's SQLite database, brings its tables up to date and marks it ready.
 * init_user_database_blocking() runs one bootstrap at a time and calls
 * init_database_with_reset_on_failure(), which makes a first attempt and, for certain failures,
 * wipes the file and makes a second. Each attempt opens the pool, applies the version cutoff,
 * creates the tables and records the running version, in that order. DATABASE_RESET as an error
 * text is a signal between these steps: the file was wiped and has to be opened again. The outside
 * work comes in through BootstrapSteps, whose defaults take the registered hooks.
 */
#include "database/bootstrap.hpp"

#include <fmt/format.h>

#include <sqlite3.h>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "database/management.hpp"
#include "database/schema.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

constexpr const char* kTarget = "app::database::bootstrap";

struct Hooks {
  std::mutex mutex;
  ReportUserHook report_user;
  MaintenanceHook maintenance;
  RecoveryHook recovery;
  PoolHook load_stored_state;
  PoolHook opened;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: may be read at exit
  return *h;
}

// Serialises bootstraps: a caller that stopped waiting must not leave two racing on one file.
std::mutex& bootstrap_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

bool database_existed(const platform::FileSystem& fs, const std::filesystem::path& db_file) {
  const auto file_exists = [&](const std::filesystem::path& p) {
    return platform::exists(fs, p.string());
  };
  auto wal = db_file;
  // Replaces the whole extension, turning "tovrel.db" into "tovrel.db-wal", the name SQLite gives
  // the write-ahead log. A leftover side file counts as an existing database even when the main
  // file is gone.
  wal.replace_extension("db-wal");
  auto shm = db_file;
  shm.replace_extension("db-shm");
  return file_exists(db_file) || file_exists(wal) || file_exists(shm);
}

std::optional<std::filesystem::path> default_legacy_path(const std::string& user_id) {
  const char* home = std::getenv("HOME");
  // The user id becomes a folder name in the path, so it must pass the name check first. Without
  // HOME there is no legacy path to look for.
  if (home == nullptr || *home == '\0' || !is_valid_user_folder_name(user_id)) return std::nullopt;
  return std::filesystem::path(home) / ".tovrel" / "users" / user_id / "tovrel.db";
}

std::expected<void, std::string> record_version(const PoolHandle& pool) {
  auto conn = pool->get();
  if (!conn)
    return std::unexpected("Erro ao obter conexão para registrar versão do banco: " + conn.error());
  // OR IGNORE lets a version that conflicts with a recorded one pass without an error, as on a
  // second start of the same release. The table must exist by now, which is why this runs after
  // init_all_tables.
  auto r = conn->get().execute("INSERT OR IGNORE INTO schema_migrations (version) VALUES (?1)",
                               {std::string(shared::kAppVersion)});
  if (!r) return std::unexpected("Erro ao registrar versão do banco: " + r.error().message);
  return {};
}

bool below_cutoff(const SemverCore& v) {
  // Dereferenced without a check: DATABASE_CUTOFF_VERSION must be a text that parse_semver_core()
  // accepts. It is parsed once, on first use.
  static const SemverCore cutoff = *parse_semver_core(DATABASE_CUTOFF_VERSION);
  return v < cutoff;
}

}  // namespace

// Reads up to three numeric parts and leaves absent ones at 0: "1.2" gives 1, 2, 0 and
// "1.2.3-beta+5" gives 1, 2, 3. Empty parts, other characters, a fourth part and numbers beyond 64
// bits give no result.
std::optional<SemverCore> parse_semver_core(std::string_view text) {
  const auto cut = text.find_first_of("-+");
  const std::string_view core = text.substr(0, cut);
  if (core.empty()) return std::nullopt;
  SemverCore out{0, 0, 0};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    if (part == 3) return std::nullopt;
    const auto dot = core.find('.', start);
    const std::string_view piece =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out[part++] = value;
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::expected<std::optional<std::string>, std::string> latest_recorded_database_version(
    Connection& conn) {
  auto table = conn.query_optional<std::int64_t>(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'", {},
      [](const Row& r) { return r.get<std::int64_t>(0); });
  if (!table)
    return std::unexpected("Erro ao verificar schema_migrations: " + table.error().message);
  // A missing table is no error: it means that no version was recorded, and the caller decides
  // what follows from that.
  if (!*table) return std::optional<std::string>{};

  // The maximum is found here and not in SQL, because text order would put "1.10.0" below "1.9.0".
  auto stmt = conn.prepare("SELECT version FROM schema_migrations");
  if (!stmt)
    return std::unexpected("Erro ao preparar consulta de versão do banco: " + stmt.error().message);
  std::optional<std::string> best_text;
  std::optional<SemverCore> best;
  while (true) {
    auto more = stmt->step();
    if (!more)
      return std::unexpected("Erro ao consultar versões do banco: " + more.error().message);
    if (!*more) break;
    auto text = stmt->row().get<std::string>(0);
    if (!text) return std::unexpected("Erro ao ler versão do banco: " + text.error().message);
    auto v = parse_semver_core(*text);
    // A row that is no version is passed over, so one odd entry does not hide the valid ones.
    if (!v) continue;
    if (!best || *v > *best) {
      // The original text is kept beside the parsed numbers, so the result still carries any
      // suffix for the log.
      best = v;
      best_text = std::move(*text);
    }
  }
  return best_text;
}

// Decides whether a failed bootstrap may wipe the file; true means keep it. The answer text is
// matched against the recorded SQLite failures by substring, so prefixes added on the way up do no
// harm. Code that rewords an SQLite message instead of wrapping it breaks the match, and the
// database is then kept.
bool keeps_database_after_failure(std::string_view text, std::span<const SqlError> failures) {
  // A constraint test that could not be made says nothing against the stored data.
  if (text.find(DEFINITION_ERROR_PREFIX) != std::string_view::npos) return true;
  // The cause is the last SQLite failure whose wording the answered text carries; a text with
  // none behind it (a pool time-out, our own checks) is never a reason to wipe.
  const SqlError* cause = nullptr;
  for (const SqlError& f : failures) {
    if (!f.message.empty() && text.find(f.message) != std::string_view::npos) cause = &f;
  }
  if (cause == nullptr) return true;
  // The low byte of an extended code is the primary code: SQLITE_CORRUPT_INDEX is 779, and 779 &
  // 0xff is 11, SQLITE_CORRUPT.
  switch (cause->extended_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return false;
    case SQLITE_ERROR:
      // A table the migrations cannot bring up to date.
      return !(cause->message.starts_with("no such column") ||
               cause->message.starts_with("no such table"));
    // Conditions such as a locked file or a full disk say nothing about damaged content, so the
    // data stays.
    default: return true;
  }
}

void set_report_user_hook(ReportUserHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().report_user = std::move(hook);
}

void report_signed_in_user(const std::string& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& email) {
  ReportUserHook hook;
  {
    // The hook is copied under the lock and called outside it. The mutex is not recursive, so a
    // hook that registered another hook would deadlock if it ran with the lock held.
    std::lock_guard lock(hooks().mutex);
    hook = hooks().report_user;
  }
  if (hook) hook(id, name, email);
}

void set_maintenance_hook(MaintenanceHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().maintenance = std::move(hook);
}

void set_recovery_hook(RecoveryHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().recovery = std::move(hook);
}

void set_load_stored_state_hook(PoolHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().load_stored_state = std::move(hook);
}

void set_opened_hook(PoolHook hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().opened = std::move(hook);
}

BootstrapSteps default_bootstrap_steps() {
  BootstrapSteps s;
  s.user_db_path = [](const std::string& user_id) { return get_user_db_path(user_id); };
  s.legacy_db_path = default_legacy_path;
  s.open_database = [](const std::filesystem::path& db_file) { return init_database(db_file); };
  s.reset_database = reset_database_text;
  s.init_all_tables = [](const PoolHandle& pool, const std::string& user_id, const ResetFn& reset) {
    return init_all_tables(pool, user_id, reset);
  };
  // The hooks are copied at this moment; one registered later takes effect with the next call, not
  // in steps already handed out.
  std::lock_guard lock(hooks().mutex);
  s.run_maintenance = hooks().maintenance;
  s.report_user = hooks().report_user;
  s.force_recover = hooks().recovery;
  s.load_stored_state = hooks().load_stored_state;
  s.opened = hooks().opened;
  return s;
}

// Succeeds when the bootstrap may go on with this pool. When the stored version is too old it
// wipes the file and returns DATABASE_RESET, after which the caller must drop the pool and open a
// new one. Other error texts mean that the check or the reset itself failed.
std::expected<void, std::string> enforce_database_cutoff(const PoolHandle& pool,
                                                         const std::string& user_id, bool existed,
                                                         const ResetFn& reset) {
  const std::string cutoff(DATABASE_CUTOFF_VERSION);
  // A new file has no recorded version and would look outdated below, so it has to be let through
  // here.
  if (!existed) {
    telemetry::debug(kTarget, "[Database] Banco dentro do corteDb",
                     {{"cutoff_version", cutoff}, {"detected_version", "novo"}});
    return {};
  }
  std::expected<std::optional<std::string>, std::string> latest;
  {
    // The inner block gives up the connection before reset() may remove the file beneath it.
    auto conn = pool->get();
    if (!conn)
      return std::unexpected("Erro ao obter conexão para checar corte do banco: " + conn.error());
    latest = latest_recorded_database_version(conn->get());
  }
  if (!latest) return std::unexpected(latest.error());
  if (*latest) {
    // A version equal to the cutoff is kept, as only strictly lower ones are below it. An existing
    // database without a readable version goes on to the reset.
    if (auto v = parse_semver_core(**latest); v && !below_cutoff(*v)) {
      telemetry::debug(kTarget, "[Database] Banco dentro do corteDb",
                       {{"cutoff_version", cutoff}, {"detected_version", **latest}});
      return {};
    }
  }
  telemetry::warn(
      kTarget, "[Database] Banco anterior ao corteDb, resetando",
      {{"cutoff_version", cutoff}, {"detected_version", latest->value_or("sem versão")}});
  if (auto r = reset(user_id); !r) {
    return std::unexpected("Erro ao resetar banco por corteDb: " + r.error());
  }
  return std::unexpected(std::string(DATABASE_RESET));
}

// Makes one complete attempt. Each of the two steps that can wipe the file is followed by a
// reopening, and the version is recorded last, so the cutoff check never sees the running
// release's own entry from this attempt.
std::expected<PoolHandle, std::string> bootstrap_database_once(const BootstrapSteps& steps,
                                                               const std::string& user_id,
                                                               const std::filesystem::path& db_file,
                                                               bool apply_cutoff) {
  // Published as it opens, the pool has no tables until the migrations ran.
  SchemaPending pending(db_file);
  auto pool = steps.open_database(db_file);
  if (!pool) return std::unexpected(pool.error());

  if (auto cut = enforce_database_cutoff(*pool, user_id, apply_cutoff, steps.reset_database);
      !cut) {
    if (cut.error() != DATABASE_RESET) return std::unexpected(cut.error());
    telemetry::info(kTarget, "🔄 [Database] corteDb resetou banco - re-inicializando...");
    // Lets go of the old pool before the same path is opened again, so this function does not hold
    // on to a pool for the wiped file.
    pool->reset();
    pool = steps.open_database(db_file);
    if (!pool) return std::unexpected("Falha ao re-inicializar após corteDb: " + pool.error());
  }

  if (auto tables = steps.init_all_tables(*pool, user_id, steps.reset_database); !tables) {
    if (tables.error() != DATABASE_RESET)
      return std::unexpected("Erro ao criar tabelas: " + tables.error());
    telemetry::info(kTarget, "🔄 [AUTO-RECOVERY] Migration deletou banco - re-inicializando...");
    pool->reset();
    pool = steps.open_database(db_file);
    if (!pool) return std::unexpected("Falha ao re-inicializar após reset: " + pool.error());
    // Retried once only. A second DATABASE_RESET is reported as a failure like any other, which
    // rules out an endless loop of resets.
    if (auto again = steps.init_all_tables(*pool, user_id, steps.reset_database); !again) {
      return std::unexpected("Falha ao criar tabelas após reset: " + again.error());
    }
    telemetry::info(kTarget, "✅ [AUTO-RECOVERY] Banco re-inicializado com sucesso");
  }

  if (auto r = record_version(*pool); !r) return std::unexpected(r.error());
  // Still held back from get_pool here: nothing can claim before the stored pause holds.
  if (steps.load_stored_state) steps.load_stored_state(*pool);
  return pool;
}

std::expected<PoolHandle, std::string> init_database_with_reset_on_failure(
    const BootstrapSteps& steps, const std::string& user_id, const std::filesystem::path& db_file,
    bool existed) {
  // Must exist before the first attempt, as the failures it collects decide below whether the file
  // may be wiped.
  SqlFailureLog seen;
  auto first = bootstrap_database_once(steps, user_id, db_file, existed);
  if (first) return first;
  const std::string e1 = first.error();
  if (keeps_database_after_failure(e1, seen.failures())) {
    telemetry::warn(kTarget, "[Database] bootstrap falhou; banco local mantido",
                    {{"error", e1}, {"path", db_file.string()}});
    return std::unexpected(e1);
  }
  telemetry::warn(kTarget,
                  "[Database] bootstrap falhou; resetando banco local e tentando novamente",
                  {{"error", e1}, {"path", db_file.string()}});
  // If the wipe fails there is no second attempt, and the answer carries both the original error
  // and that of the reset.
  if (auto r = steps.reset_database(user_id); !r) {
    return std::unexpected("Erro ao resetar banco local após falha no bootstrap. Erro original: " +
                           e1 + ". Erro do reset: " + r.error());
  }
  // Passes false for the cutoff: the file was just reset, and a database without a version would
  // otherwise be wiped again as outdated.
  auto second = bootstrap_database_once(steps, user_id, db_file, false);
  if (second) return second;
  return std::unexpected("Falha ao inicializar banco novo após reset. Erro original: " + e1 +
                         ". Erro após reset: " + second.error());
}

std::expected<std::string, std::string> init_user_database_blocking(
    const BootstrapSteps& steps, const std::string& user_id,
    const std::optional<std::string>& user_name, const std::optional<std::string>& user_email) {
  // Held until the function returns, hooks included, so a hook that starts another bootstrap on
  // this thread would block on itself.
  std::lock_guard serial(bootstrap_mutex());
  // Cleared before any work; every error return below leaves it false, so a failed switch of user
  // does not look ready.
  DATABASE_READY.store(false);

  if (steps.legacy_db_path) {
    if (auto legacy = steps.legacy_db_path(user_id);
        legacy && platform::exists(*steps.fs, legacy->string())) {
      telemetry::info(kTarget,
                      "[Database] banco legado ignorado; bootstrap usa somente o path atual",
                      {{"legacy", legacy->string()}});
    }
  }

  auto db_file = steps.user_db_path(user_id);
  if (!db_file) return std::unexpected(db_file.error());
  // Has to be asked before the pool is opened, since opening can create the file and make a new
  // database look like an old one.
  const bool existed = database_existed(*steps.fs, *db_file);

  auto pool = init_database_with_reset_on_failure(steps, user_id, *db_file, existed);
  if (!pool) return std::unexpected(pool.error());

  if (steps.run_maintenance) {
    // A failed maintenance run is logged and does not stop the start.
    if (auto m = steps.run_maintenance(); !m) {
      telemetry::warn(kTarget, "[Maintenance] Erro na manutenção de bootstrap",
                      {{"error", m.error()}});
    }
  }

  if (steps.report_user) steps.report_user(user_id, user_name, user_email);
  telemetry::debug(
      kTarget,
      fmt::format("[Sentry] - contexto do usuário configurado (id: {}, name: {}, email: {})",
                  user_id, user_name.value_or("N/A"), user_email.value_or("N/A")));

  // Runs before the ready flag is set, and its result is dropped on purpose: recovery does not
  // decide whether the database counts as open.
  if (steps.force_recover) (void)steps.force_recover();

  // Set before the opened hook, so that code started by the hook already finds the database ready.
  DATABASE_READY.store(true);
  if (steps.opened) steps.opened(*pool);
  // Gives up this function's own handle; the caller receives the file's path, not the pool.
  pool->reset();
  return db_file->string();
}

std::expected<std::string, std::string> init_user_database_blocking(
    const std::string& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email) {
  // Takes a fresh set of default steps on each call, so hooks registered since the last bootstrap
  // are used.
  return init_user_database_blocking(default_bootstrap_steps(), user_id, user_name, user_email);
}

}  // namespace tovrel::database
