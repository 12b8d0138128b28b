/*
 * Opens, locates and deletes the database file of a signed-in user. Bootstraps and resets become
 * jobs: the caller queues one under the gate's state mutex, a single drain task runs them in
 * order, and each caller waits on the job's own condition variable for the outcome. A sign-in goes
 * through the id check, the job, the token binding and the notice about a recreated file. The path
 * look-up stays outside the gate and only asks the file system.
 */
#include "interface/storage/database.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "actors/registry.hpp"
#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/management.hpp"
#include "modules/auth/token.hpp"
#include "modules/notifications/notify.hpp"
#include "platform/local_filesystem.hpp"
#include "runtime/spawn.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::storage {
namespace {

constexpr std::string_view kTarget = "app::interface::storage::database";
constexpr std::string_view kResetDone = "Banco de dados resetado com sucesso";

// An exception_ptr gives up its message only by being rethrown; a thrown value that is not a
// std::exception gets a fixed text instead of escaping from here.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "exceção desconhecida";
  }
}

// Metadata can be read (a dangling name or a refused look-up reads as absent).
bool can_stat(const platform::FileSystem& fs, const std::filesystem::path& path) {
  return platform::exists(fs, path.string());
}

// Only a regular file has a size here.
std::uint64_t size_if_present(const platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto st = fs.stat(path.string());
  return st && S_ISREG(st->st_mode) ? static_cast<std::uint64_t>(st->st_size) : 0;
}

// Swaps the last extension rather than appending: "x.db" with "db-wal" becomes "x.db-wal", since
// replace_extension adds the missing dot. That matches SQLite's naming as long as the database
// file ends in ".db".
std::filesystem::path companion(const std::filesystem::path& db_file, std::string_view extension) {
  auto out = db_file;
  out.replace_extension(std::string(extension));
  return out;
}

// The published pool's file while the database is ready.
std::optional<std::filesystem::path> ready_database() {
  // The flag is read before the pool, so a pool that exists but is not ready yet counts as no open
  // database.
  if (!database::DATABASE_READY.load()) return std::nullopt;
  auto pool = database::get_pool();
  if (!pool) return std::nullopt;
  return (*pool)->path();
}

void stop_every_watcher() {
  // The result goes to the log and nowhere else, so the bootstrap that follows runs whether or not
  // the actor was reached.
  auto reached = actors::stop_all_watching(kStopAllLimit);
  if (!reached) return;  // no actor system: nothing is watched
  telemetry::info(kTarget, "[Database] outro usuário: monitoramentos do anterior parados",
                  {{"actor_reached", *reached}});
}

}  // namespace

std::string bootstrap_timeout_text() {
  return fmt::format(
      "Timeout ({}s) inicializando banco. Verifique se a pasta de dados não está em uma "
      "sincronização do OneDrive ou bloqueada pelo antivírus.",
      kBootstrapLimit.count());
}

// ---- DatabaseGate ----

DatabaseGate::Job::Job(Kind kind, std::string user_id, std::function<Outcome()> work)
    : kind_(kind), user_id_(std::move(user_id)), work_(std::move(work)) {}

// Whatever the work throws is stored in the result. Let out into drain, it would end the loop with
// draining still true, and enqueue would never start another task.
void DatabaseGate::Job::run() {
  Ended ended;
  try {
    ended.outcome = work_();
  } catch (...) {
    ended.failure = std::current_exception();
    // A default Ended holds a success with an empty string, so without this error a throw would
    // look like success to code that reads the outcome alone.
    ended.outcome = std::unexpected(describe(ended.failure));
  }
  // Drops the captured arguments and steps now, because the state's last pointer can keep an ended
  // job alive for a long time.
  work_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  }
  // Several sign-ins may share one job, so all of them are woken; each takes a copy and ended_
  // stays for the others.
  ended_cv_.notify_all();
}

std::optional<DatabaseGate::Ended> DatabaseGate::Job::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // The predicate lets a job that ended before the call answer at once, and keeps a spurious
  // wake-up from passing for an end.
  const bool in_time = ended_cv_.wait_for(lock, limit, [&] { return ended_.has_value(); });
  --waiters_;
  if (!in_time) return std::nullopt;
  return ended_;
}

DatabaseGate::Ended DatabaseGate::Job::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  ended_cv_.wait(lock, [&] { return ended_.has_value(); });
  --waiters_;
  return *ended_;
}

std::size_t DatabaseGate::Job::waiters() {
  std::lock_guard lock(mutex_);
  return waiters_;
}

bool DatabaseGate::Job::ended() {
  std::lock_guard lock(mutex_);
  return ended_.has_value();
}

// Fills the empty steps once, so the other methods can call each step without testing it.
DatabaseGate::DatabaseGate(Steps steps) : steps_(std::move(steps)) {
  if (!steps_.bootstrap) {
    steps_.bootstrap = [](const std::string& id, const std::optional<std::string>& name,
                          const std::optional<std::string>& email) {
      return database::init_user_database_blocking(id, name, email);
    };
  }
  if (!steps_.reset) {
    steps_.reset = [](const std::string& id) { return database::reset_database(id); };
  }
  if (!steps_.spawn) steps_.spawn = runtime::spawn;
  if (!steps_.stop_watchers) steps_.stop_watchers = stop_every_watcher;
}

std::shared_ptr<DatabaseGate::Job> DatabaseGate::bootstrap(
    const std::string& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email) {
  // Held from the look-up through the enqueue, so two simultaneous sign-ins of one user cannot
  // both find nothing to join and queue twice.
  std::lock_guard lock(state_->mutex);
  // Only the last job may be joined: with A then B queued, a new request for A gets a third job,
  // so that A ends up open. A joined job keeps the name and email of its first request.
  if (const auto& last = state_->last; last && last->kind() == Job::Kind::Bootstrap &&
                                       last->user_id() == user_id && !last->ended()) {
    return last;
  }
  auto job = std::make_shared<Job>(
      Job::Kind::Bootstrap, user_id,
      [run = steps_.bootstrap, stop = steps_.stop_watchers, user_id, user_name,
       user_email]() -> Outcome {
        // Checked when the job runs, not when it is queued, since a job ahead of it may have
        // opened or deleted a database meanwhile.
        if (const auto open = ready_database()) {
          if (auto file = database::get_user_db_path(user_id); file && *file == *open) {
            telemetry::info(kTarget, "[Database] banco do usuário já aberto; bootstrap dispensado",
                            {{"user_id", user_id}});
            database::report_signed_in_user(user_id, user_name, user_email);
            return file->string();
          }
          // Only with a database ready does the watcher actor answer.
          stop();
        }
        return run(user_id, user_name, user_email);
      });
  enqueue(job);
  return job;
}

// Resets are never joined. A reset also becomes the last job, so a sign-in asked for after it
// queues a fresh bootstrap instead of joining one that runs before the deletion.
std::shared_ptr<DatabaseGate::Job> DatabaseGate::reset(const std::string& user_id) {
  std::lock_guard lock(state_->mutex);
  auto job =
      std::make_shared<Job>(Job::Kind::Reset, user_id, [run = steps_.reset, user_id]() -> Outcome {
        auto done = run(user_id);
        if (!done) return std::unexpected(done.error().to_string());
        return std::string();
      });
  enqueue(job);
  return job;
}

// Called with the state locked.
void DatabaseGate::enqueue(const std::shared_ptr<Job>& job) {
  state_->queue.push_back(job);
  state_->last = job;
  if (state_->draining) return;
  state_->draining = true;
  // The task holds the state, not the gate, so it stays valid if the gate is destroyed first. The
  // spawn step must not run it inline: drain locks the mutex the caller still holds.
  steps_.spawn("db-bootstrap", [state = state_] { drain(state); });
}

void DatabaseGate::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(state->mutex);
      // Finding the queue empty and clearing the flag happen under one lock, so a job pushed right
      // after sees false and spawns a new task.
      if (state->queue.empty()) {
        state->draining = false;
        return;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    // Runs unlocked, so other callers can queue or join jobs during a long bootstrap.
    job->run();
  }
}

DatabaseGate& database_gate() {
  static DatabaseGate* gate = new DatabaseGate();  // never destroyed: its jobs may outlive exit
  return *gate;
}

// ---- commands ----

std::expected<std::string, std::string> init_user_database(
    DatabaseGate& gate, const std::string& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email, std::chrono::milliseconds limit) {
  // Resolving a refused id creates nothing and answers the refusal.
  if (!database::is_valid_user_folder_name(user_id)) {
    return std::unexpected(database::get_user_db_path(user_id).error());
  }
  auto job = gate.bootstrap(user_id, user_name, user_email);
  auto ended = job->wait_for(limit);
  if (!ended) return std::unexpected(bootstrap_timeout_text());
  if (ended->failure) {
    return std::unexpected("Erro ao executar inicialização: " + ended->outcome.error());
  }
  // The token stored for this sign-in is this user's: their uploads may sign with it.
  if (ended->outcome) modules::auth::bind_token_to_database(*ended->outcome);
  if (auto aside = database::take_moved_aside(); aside && ended->outcome) {
    telemetry::warn(kTarget, "[Database] banco local danificado recriado; cópia mantida",
                    {{"path", aside->string()}});
    modules::notifications::notify_system("Banco local recriado", std::string(kDatabaseRecreated));
  }
  // This is the caller's own copy, so moving from it takes nothing from others sharing the job.
  return std::move(ended->outcome);
}

std::expected<std::string, std::string> reset_database_command(DatabaseGate& gate,
                                                               const std::string& user_id) {
  telemetry::info(kTarget, "Iniciando reset do banco de dados", {{"user_id", user_id}});
  auto ended = gate.reset(user_id)->wait();
  // Passes the original exception on, unlike init_user_database, which turns it into an error
  // text.
  if (ended.failure) std::rethrow_exception(ended.failure);
  if (!ended.outcome) {
    telemetry::error(kTarget, "[Interface] - erro ao resetar banco",
                     {telemetry::error_field("error", ended.outcome.error())});
    return std::unexpected(std::move(ended.outcome.error()));
  }
  return std::string(kResetDone);
}

// ordered_json keeps insertion order, so a new key has to be assigned at its alphabetical place.
nlohmann::ordered_json DatabaseLocation::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["dir_exists"] = dir_exists;
  j["directory"] = shared::nullable(directory);
  j["exists"] = exists;
  j["path"] = shared::nullable(path);
  j["size_bytes"] = size_bytes;
  j["size_mb"] = size_mb;
  return j;
}

std::expected<DatabaseLocation, std::string> get_database_path(
    const std::optional<std::string>& user_id, const platform::FileSystem& fs) {
  DatabaseLocation out;
  if (!user_id) return out;
  auto db_file = database::get_user_db_path(*user_id);
  if (!db_file) return std::unexpected(db_file.error());
  const auto directory = db_file->parent_path();
  if (directory.empty()) return std::unexpected(std::string("Caminho inválido"));

  // By default dump() throws on invalid UTF-8, so these two texts go through lossy_utf8 while the
  // look-ups below keep the original path.
  out.path = shared::lossy_utf8(db_file->string());
  out.directory = shared::lossy_utf8(directory.string());
  out.exists = can_stat(fs, *db_file);
  out.dir_exists = can_stat(fs, directory);
  for (const auto& file :
       {*db_file, companion(*db_file, "db-wal"), companion(*db_file, "db-shm")}) {
    out.size_bytes += size_if_present(fs, file);
  }
  // For example, a 1,048,576-byte database with a 524,288-byte "-wal" and no "-shm" gives
  // 1,572,864 bytes, or 1.5.
  out.size_mb = static_cast<double>(out.size_bytes) / 1024.0 / 1024.0;
  return out;
}

}  // namespace tovrel::interface::storage
