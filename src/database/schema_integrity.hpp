#pragma once
// Brings databases written by older versions up to date: missing columns are added in place, and
// status constraints too old to migrate make the whole database be wiped.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace tovrel::database {

// Answered after a migration wiped the database; the bootstrap then opens a fresh one.
inline constexpr std::string_view DATABASE_RESET = "DATABASE_RESET";

// Starts the error of a constraint test that could not be made.
inline constexpr std::string_view DEFINITION_ERROR_PREFIX = "Erro ao buscar definição da tabela: ";

// Wipes the user's database files; the error is the reset's text form.
using ResetFn = std::function<std::expected<void, std::string>(const std::string& user_id)>;

// The database reset, its error in text form.
std::expected<void, std::string> reset_database_text(const std::string& user_id);

bool table_exists(Connection& conn, std::string_view table);
// `table` must be one of the fixed schema names: it is spliced into the PRAGMA.
std::expected<bool, std::string> column_exists(Connection& conn, std::string_view table,
                                               std::string_view column);
// Whether the stored definition of `table` holds `value` in single quotes.
std::expected<bool, std::string> constraint_allows_value(Connection& conn, std::string_view table,
                                                         std::string_view value);

std::expected<void, std::string> add_new_columns(const PoolHandle& pool);

// Nothing, "DATABASE_RESET" after a wipe, or an error text. A test that cannot be made keeps
// the database; only a definition that really lacks the values is wiped.
std::expected<void, std::string> migrate_uploads_status_constraint(const PoolHandle& pool,
                                                                   const std::string& user_id,
                                                                   const ResetFn& reset);
std::expected<void, std::string> migrate_monitoring_files_status_constraint(
    const PoolHandle& pool, const std::string& user_id, const ResetFn& reset);

}  // namespace tovrel::database
