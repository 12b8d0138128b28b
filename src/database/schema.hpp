#pragma once
// The per-user database schema: every table, index, full-text table and trigger, created
// idempotently in one fixed order.
#include <expected>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "database/schema_integrity.hpp"
#include "database/sqlite.hpp"

namespace tovrel::database {

using SchemaResult = std::expected<void, std::string>;

// Index statements the column migrations re-assert on old `uploads` tables.
inline constexpr std::string_view kIdxUploadsFailedRetryable =
    "CREATE INDEX IF NOT EXISTS idx_uploads_failed_retryable ON uploads (retryable_error, retries) "
    "WHERE status = 'failed'";
inline constexpr std::string_view kIdxUploadsTargetFailedRetryable =
    "CREATE INDEX IF NOT EXISTS idx_uploads_target_failed_retryable ON uploads "
    "(target_id, retryable_error, retries) WHERE status = 'failed'";

// Each runs its table's statements (table, then indexes and triggers) as one batch and answers
// "Erro ao criar <table>: <SQLite error>" on failure.
SchemaResult create_targets_table(Connection& conn);
SchemaResult create_target_midias_table(Connection& conn);
SchemaResult create_files_table(Connection& conn);
SchemaResult create_monitorings_table(Connection& conn);
SchemaResult create_monitoring_files_table(Connection& conn);
SchemaResult create_uploads_table(Connection& conn);
// The statistics' counts and the triggers that keep them; a new table is filled from the rows.
SchemaResult create_monitor_stats_counts_table(Connection& conn);
// The queue's counts per target, monitoring and status, kept the same way.
SchemaResult create_upload_counts_table(Connection& conn);
SchemaResult create_logs_table(Connection& conn);
SchemaResult create_preferences_table(Connection& conn);
SchemaResult create_notifications_table(Connection& conn);
SchemaResult create_notifications_fts_table(Connection& conn);
SchemaResult create_target_metrics_table(Connection& conn);
SchemaResult create_schema_migrations_table(Connection& conn);
SchemaResult create_files_dedupe_table(Connection& conn);
SchemaResult create_system_logs_table(Connection& conn);
SchemaResult create_sentry_event_dedupe_table(Connection& conn);
SchemaResult create_target_folders_table(Connection& conn);
SchemaResult create_sessions_table(Connection& conn);
SchemaResult create_session_metrics_table(Connection& conn);
SchemaResult create_upload_sessions_table(Connection& conn);
SchemaResult create_upload_session_targets_table(Connection& conn);
SchemaResult create_upload_metrics_table(Connection& conn);

// Runs every create operation above in creation order on one connection; stops at the first
// failure and answers its text. No enclosing transaction: what ran stays.
SchemaResult create_all_tables(Connection& conn);

// Brings old tables up to date, then creates what is missing on one pooled connection.
// "DATABASE_RESET" when a constraint migration wiped the database; `reset` performs the wipe.
SchemaResult init_all_tables(const PoolHandle& pool, const std::string& user_id,
                             const ResetFn& reset);
SchemaResult init_all_tables(const PoolHandle& pool, const std::string& user_id);

// Re-derives the system-log full-text index from `system_logs` (its row ids may move on VACUUM).
SchemaResult rebuild_system_logs_fts(Connection& conn);
// Empties the notification index and fills it again from `notifications` with the texts the
// insert trigger takes from each row's data; two statements, each committing on its own.
SchemaResult rebuild_notifications_fts(Connection& conn);

}  // namespace tovrel::database
