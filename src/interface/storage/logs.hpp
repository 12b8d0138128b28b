#pragma once
// The interface's commands over the two logs of the user's database: the system log (technical
// entries of the interface and of the back end) and the activity log of uploads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/logging.hpp"
#include "database/repositories/logs.hpp"
#include "database/repositories/logs_pagination.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::storage {

using database::repositories::Log;
using database::repositories::LogEntry;
using database::repositories::LogsPage;
using database::repositories::LogsPaginatedResult;
using database::repositories::LogsQueryParams;
using database::repositories::LogsStats;
using database::repositories::SystemLogsPaginatedResult;
using database::repositories::SystemLogsQueryParams;

// Each entry commits on its own: a failing one ends the batch and the entries before it stay.
// Without a database every command here but the two cleanups and the filtered activity page
// fails Internal with the pool's text; everything else fails Database.
std::expected<void, shared::AppError> save_system_logs(std::vector<LogEntry> logs);
std::expected<SystemLogsPaginatedResult, shared::AppError> query_system_logs_paginated(
    const SystemLogsQueryParams& params);
std::expected<std::uint64_t, shared::AppError> cleanup_old_system_logs(std::int64_t days);

// The entry is stored with the id and time the interface gave it.
std::expected<void, shared::AppError> add_log(Log log);
// Upload entries only; page and size are used as given (no default, no clamp).
std::expected<LogsPage, shared::AppError> get_logs_paginated(std::int64_t page,
                                                             std::int64_t page_size,
                                                             std::optional<std::string> target_id,
                                                             std::optional<std::string> status);
// Every entry, filtered and sorted; every failure is a Database error.
std::expected<LogsPaginatedResult, shared::AppError> query_logs_paginated(
    const LogsQueryParams& params);
std::expected<LogsStats, shared::AppError> get_logs_stats(std::optional<std::string> target_id);
std::expected<std::vector<std::string>, shared::AppError> get_event_types();
// Removes the upload entries; the others stay.
std::expected<void, shared::AppError> clear_all_logs();
// Entries of any kind older than `days`; a negative count deletes nothing.
std::expected<std::uint64_t, shared::AppError> cleanup_old_logs(std::int64_t days);

}  // namespace tovrel::interface::storage
