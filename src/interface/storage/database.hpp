#pragma once
// The commands around the signed-in user's database file: opening it after sign-in (the gate
// the rest of the back end waits behind), where it lies and how large it is, and deleting it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "database/management.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::interface::storage {

// How long a sign-in of another user waits for the discovery actor to drop the previous
// user's watchers before its bootstrap goes on.
inline constexpr std::chrono::seconds kStopAllLimit{2};
// Told once after the program threw a damaged database away (its copy kept beside it).
inline constexpr std::string_view kDatabaseRecreated =
    "O banco local estava danificado e foi recriado; as pastas monitoradas precisam ser "
    "escolhidas de novo.";
// How long init_user_database waits for its bootstrap before it answers the time-out text.
inline constexpr std::chrono::seconds kBootstrapLimit{75};
// "Timeout (75s) inicializando banco. Verifique se ..."
std::string bootstrap_timeout_text();

// Runs the bootstraps and resets of user databases one at a time, in the order they were asked
// for, on a pool thread, so a caller that stops waiting never leaves two of them racing on a
// file and the user who signed in last is the one whose database ends up open. A bootstrap
// asked for while the last one queued is for the same user and has not ended joins it; one for
// the user whose database is open and ready answers its path and leaves it open (a page that
// loads again signs in again, and the uploads under way keep their rows), setting the
// error-report user all the same.
class DatabaseGate {
 public:
  using Outcome = std::expected<std::string, std::string>;
  using BootstrapFn =
      std::function<Outcome(const std::string& user_id, const std::optional<std::string>& user_name,
                            const std::optional<std::string>& user_email)>;
  using ResetFn = std::function<std::expected<void, database::DatabaseManagementError>(
      const std::string& user_id)>;
  using SpawnFn = std::function<void(std::string name, std::function<void()> task)>;

  struct Steps {
    BootstrapFn bootstrap;  // empty: database::init_user_database_blocking
    ResetFn reset;          // empty: database::reset_database
    SpawnFn spawn;          // empty: runtime::spawn
    // Runs before a bootstrap that replaces the open, ready database with another one, so that
    // nothing found for the previous user lands in the next one's. Empty: stops every
    // monitoring, waiting at most kStopAllLimit for the discovery actor.
    std::function<void()> stop_watchers;
  };

  // How a job ended. A job that threw carries the exception and its description as the error.
  struct Ended {
    Outcome outcome;
    std::exception_ptr failure;
  };

  // One queued bootstrap or reset, shared by every caller that waits for it.
  class Job {
   public:
    enum class Kind { Bootstrap, Reset };
    Job(Kind kind, std::string user_id, std::function<Outcome()> work);

    // None when it has not ended within `limit`; it goes on all the same.
    std::optional<Ended> wait_for(std::chrono::milliseconds limit);
    Ended wait();
    bool ended();
    // Callers waiting in wait or wait_for right now.
    std::size_t waiters();

    Kind kind() const { return kind_; }
    const std::string& user_id() const { return user_id_; }

   private:
    friend class DatabaseGate;
    void run();

    const Kind kind_;
    const std::string user_id_;
    std::function<Outcome()> work_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::optional<Ended> ended_;
    std::size_t waiters_ = 0;
  };

  explicit DatabaseGate(Steps steps = {});

  std::shared_ptr<Job> bootstrap(const std::string& user_id,
                                 const std::optional<std::string>& user_name,
                                 const std::optional<std::string>& user_email);
  // Succeeds with "" or fails with the reset error's display text.
  std::shared_ptr<Job> reset(const std::string& user_id);

  // Jobs queued behind the one that runs. For the tests: defined in tests/support/interface,
  // never in the program.
  std::size_t waiting_jobs() const;

 private:
  struct State {
    std::mutex mutex;
    std::deque<std::shared_ptr<Job>> queue;
    std::shared_ptr<Job> last;
    bool draining = false;
  };
  void enqueue(const std::shared_ptr<Job>& job);
  static void drain(const std::shared_ptr<State>& state);

  Steps steps_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The gate of the process, on the real bootstrap and reset.
DatabaseGate& database_gate();

// Bootstraps the user's database and answers its file's path, the bootstrap's error, "Erro ao
// executar inicialização: <cause>" when it threw, or the time-out text once `limit` passed (the
// bootstrap then runs on and its result reaches no one). A user id that is not one folder name
// is refused before anything is queued, so the open database stays as it is.
std::expected<std::string, std::string> init_user_database(
    DatabaseGate& gate, const std::string& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email,
    std::chrono::milliseconds limit = kBootstrapLimit);

// Deletes the user's database files once every bootstrap asked for before has ended; answers
// "Banco de dados resetado com sucesso" or the reset error's display text.
std::expected<std::string, std::string> reset_database_command(DatabaseGate& gate,
                                                               const std::string& user_id);

// Where a user's database lies and how large it is with its "-wal" and "-shm" files.
struct DatabaseLocation {
  bool dir_exists = false;
  std::optional<std::string> directory;
  bool exists = false;
  std::optional<std::string> path;
  std::uint64_t size_bytes = 0;
  double size_mb = 0.0;

  // Keys in name order.
  nlohmann::ordered_json to_json() const;
};

// Without a user id: the empty record, nothing touched. Otherwise resolving the path creates
// the user's folder; files that cannot be looked up read as absent.
std::expected<DatabaseLocation, std::string> get_database_path(
    const std::optional<std::string>& user_id,
    const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::interface::storage
