#pragma once
// Opening the signed-in user's database: integrity check and pool, version cut-off, migrations
// and tables, version record, maintenance, error-report user, recovery of interrupted uploads,
// and finally the ready flag.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/schema_integrity.hpp"
#include "database/sqlite.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::database {

// Databases whose newest recorded version is older than this, or that record none, are wiped.
inline constexpr std::string_view DATABASE_CUTOFF_VERSION = "2.5.9";

using SemverCore = std::array<std::uint64_t, 3>;  // major, minor, patch
std::optional<SemverCore> parse_semver_core(std::string_view text);

// The greatest valid version in `schema_migrations`; none when the table or a valid row is missing.
std::expected<std::optional<std::string>, std::string> latest_recorded_database_version(
    Connection& conn);

// Whether a failed attempt keeps the file, decided on the SQLite failures met during it
// (`failures`, oldest first): the last one whose wording `text` carries is the cause. Only
// damage (SQLITE_CORRUPT, SQLITE_NOTADB) and a table the migrations cannot bring up to date
// ("no such column", "no such table") wipe; everything else, and a text with no SQLite failure
// behind it, keeps the file. A constraint test that could not be made always keeps it.
bool keeps_database_after_failure(std::string_view text, std::span<const SqlError> failures);

using ReportUserHook =
    std::function<void(const std::string& id, const std::optional<std::string>& name,
                       const std::optional<std::string>& email)>;
using MaintenanceHook = std::function<std::expected<void, std::string>()>;
using RecoveryHook = std::function<std::expected<std::uint64_t, std::string>()>;
// Given the pool of the database being opened, while no one else can get it from get_pool.
using PoolHook = std::function<void(const PoolHandle& pool)>;

// Process-wide hooks for the steps that live in upper layers; an unset hook is skipped.
void set_report_user_hook(ReportUserHook hook);
void set_maintenance_hook(MaintenanceHook hook);
void set_recovery_hook(RecoveryHook hook);
// Loads the database's stored state that must hold before its first claim (the pause).
void set_load_stored_state_hook(PoolHook hook);
// Runs once the database is ready (the word that its pending rows are work).
void set_opened_hook(PoolHook hook);
// Sets the error-report user through the registered hook (as the bootstrap does).
void report_signed_in_user(const std::string& id, const std::optional<std::string>& name,
                           const std::optional<std::string>& email);

// Every step of the bootstrap, replaceable so that tests can make one fail.
struct BootstrapSteps {
  std::function<std::expected<std::filesystem::path, std::string>(const std::string& user_id)>
      user_db_path;
  // Where older versions kept the database; only reported.
  std::function<std::optional<std::filesystem::path>(const std::string& user_id)> legacy_db_path;
  std::function<std::expected<PoolHandle, std::string>(const std::filesystem::path& db_file)>
      open_database;
  ResetFn reset_database;
  std::function<std::expected<void, std::string>(const PoolHandle& pool, const std::string& user_id,
                                                 const ResetFn& reset)>
      init_all_tables;
  MaintenanceHook run_maintenance;
  ReportUserHook report_user;
  RecoveryHook force_recover;
  PoolHook load_stored_state;
  PoolHook opened;
  // Where the database files are looked for.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

// The real steps, with the hooks registered now.
BootstrapSteps default_bootstrap_steps();

// The only entry point: answers the database file's path. Calls are serialised process-wide.
std::expected<std::string, std::string> init_user_database_blocking(
    const std::string& user_id, const std::optional<std::string>& user_name,
    const std::optional<std::string>& user_email);
std::expected<std::string, std::string> init_user_database_blocking(
    const BootstrapSteps& steps, const std::string& user_id,
    const std::optional<std::string>& user_name, const std::optional<std::string>& user_email);

// One attempt, then one reset and one attempt without the cut-off; a failure for which
// keeps_database_after_failure holds is answered unchanged instead, and the file stays.
std::expected<PoolHandle, std::string> init_database_with_reset_on_failure(
    const BootstrapSteps& steps, const std::string& user_id, const std::filesystem::path& db_file,
    bool existed);
std::expected<PoolHandle, std::string> bootstrap_database_once(const BootstrapSteps& steps,
                                                               const std::string& user_id,
                                                               const std::filesystem::path& db_file,
                                                               bool apply_cutoff);
// Nothing, "DATABASE_RESET" after the wipe, or an error text.
std::expected<void, std::string> enforce_database_cutoff(const PoolHandle& pool,
                                                         const std::string& user_id, bool existed,
                                                         const ResetFn& reset);

}  // namespace tovrel::database
