/*
 * Serves the interface's log commands by running one repository or maintenance call for each and
 * turning its text error into an AppError. Where a command needs the pool, pool_or_internal comes
 * first and ends it with an Internal error if there is none; a failure of the call itself goes
 * through as_database and becomes a Database error. query_logs_paginated and cleanup_old_logs
 * fetch no pool here, so their failures are all Database errors. The page queries also hand the
 * result's total to give_memory_back_after_page, but only after they succeed. Nothing is
 * remembered between calls.
 */
#include "interface/storage/logs.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/connection.hpp"
#include "modules/maintenance/maintenance.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::storage {
namespace {

namespace repo = database::repositories;
using shared::AppError;

constexpr std::string_view kTarget = "app::interface::storage::logs";

// The pool, or the Internal error these commands answer without one.
std::expected<database::PoolHandle, AppError> pool_or_internal() {
  // The pool is asked for again on each command, so one that ran without a database does not
  // affect the next.
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(AppError::internal(std::move(pool.error())));
  return std::move(*pool);
}

// Keeps a success value as it is and wraps a failure's text as a Database error. The value is
// moved out, so a page of rows is not copied on its way to the caller.
template <class T>
std::expected<T, AppError> as_database(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(AppError::database(std::move(result.error())));
  return std::move(*result);
}

// A void result has no value to move out, so it needs this overload. Being a non-template, it is
// preferred over the template above for the same argument.
std::expected<void, AppError> as_database(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(AppError::database(std::move(result.error())));
  return {};
}

}  // namespace

std::expected<void, AppError> save_system_logs(std::vector<LogEntry> logs) {
  // The count has to be read here, because the batch is moved away in the last line of the
  // function.
  telemetry::debug(kTarget, "Salvando logs estruturados em batch", {{"count", logs.size()}});
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return as_database(repo::save_logs(*pool, std::move(logs)));
}

std::expected<SystemLogsPaginatedResult, AppError> query_system_logs_paginated(
    const SystemLogsQueryParams& params) {
  telemetry::debug(kTarget, "Consultando system logs paginados",
                   {{"params", telemetry::DebugValue{repo::debug_text(params)}}});
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto logs = as_database(repo::query_system_logs_paginated(*pool, params));
  // Reading total is valid only on success; a failed result holds an error and skips this step.
  if (logs) database::give_memory_back_after_page(logs->total);
  return logs;
}

std::expected<std::uint64_t, AppError> cleanup_old_system_logs(std::int64_t days) {
  telemetry::info(kTarget,
                  fmt::format("[Interface] - limpando system logs antigos ({} dias)", days),
                  {{"days", days}});
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  // The value of days is passed on unchanged; no range is checked at this level.
  auto deleted = as_database(modules::maintenance::cleanup_old_system_logs(*pool, days));
  if (deleted) {
    telemetry::info(kTarget,
                    fmt::format("[Interface] - {} system logs antigos removidos", *deleted),
                    {{"count", *deleted}});
  }
  return deleted;
}

std::expected<void, AppError> add_log(Log log) {
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  // LogsDb is a temporary built around the pool for this one call, as in the other activity-log
  // commands that use it.
  return as_database(repo::LogsDb(*pool).add_log(std::move(log)));
}

std::expected<LogsPage, AppError> get_logs_paginated(std::int64_t page, std::int64_t page_size,
                                                     std::optional<std::string> target_id,
                                                     std::optional<std::string> status) {
  // The filters are turned into text before the repository call moves them; logging them
  // afterwards would show moved-from strings.
  telemetry::debug(kTarget, "Buscando logs paginados",
                   {{"page", page},
                    {"page_size", page_size},
                    {"target_id", telemetry::DebugValue{shared::debug_option(target_id)}},
                    {"status", telemetry::DebugValue{shared::debug_option(status)}}});
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto logs = as_database(repo::LogsDb(*pool).get_logs_paginated(
      page, page_size, std::move(target_id), std::move(status)));
  if (logs) database::give_memory_back_after_page(logs->total);
  return logs;
}

std::expected<LogsPaginatedResult, AppError> query_logs_paginated(const LogsQueryParams& params) {
  telemetry::info(kTarget, "Consultando logs paginados com filtros",
                  {{"params", telemetry::DebugValue{params.debug_text()}}});
  // Unlike get_logs_paginated, this passes no pool, so there is no Internal branch to take.
  auto logs = as_database(repo::query_logs_page(params));
  if (logs) database::give_memory_back_after_page(logs->total);
  return logs;
}

std::expected<LogsStats, AppError> get_logs_stats(std::optional<std::string> target_id) {
  telemetry::debug(kTarget, "Obtendo estatísticas de logs",
                   {{"target_id", telemetry::DebugValue{shared::debug_option(target_id)}}});
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return as_database(repo::LogsDb(*pool).get_stats(std::move(target_id)));
}

std::expected<std::vector<std::string>, AppError> get_event_types() {
  telemetry::debug(kTarget, "Obtendo tipos de eventos distintos");
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return as_database(repo::LogsDb(*pool).get_distinct_event_types());
}

std::expected<void, AppError> clear_all_logs() {
  // Logged before the attempt, so the line appears even when the pool is missing or the deletion
  // fails.
  telemetry::warn(kTarget, "[Interface] - limpando TODOS os logs");
  auto pool = pool_or_internal();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return as_database(repo::LogsDb(*pool).clear_all());
}

std::expected<std::uint64_t, AppError> cleanup_old_logs(std::int64_t days) {
  telemetry::info(kTarget, fmt::format("[Interface] - limpando logs antigos ({} dias)", days),
                  {{"days", days}});
  auto deleted = as_database(modules::maintenance::cleanup_old_logs(days));
  // The removal line is written only on success, since a failed result has no count to read. The
  // failure is returned without being logged here.
  if (deleted) {
    telemetry::info(kTarget,
                    fmt::format("[Interface] - {} logs antigos removidos com sucesso", *deleted),
                    {{"count", *deleted}});
  }
  return deleted;
}

}  // namespace tovrel::interface::storage
