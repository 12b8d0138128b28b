// The IPC rows of the system log, the activity log, the usage sessions and the upload sessions.
#include "interface/storage/log_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interface/storage/logs.hpp"
#include "interface/storage/sessions.hpp"
#include "interface/storage/upload_sessions.hpp"

namespace tovrel::interface::storage {

namespace {
using ipc::RunMode;
using Text = std::optional<std::string>;
using Limit = std::optional<std::uint64_t>;
}  // namespace

void register_log_commands(ipc::CommandTable& table) {
  // The batch is taken by value and moved on, as this row has no use for it after the call.
  table.add("save_system_logs", RunMode::Async, {"logs"},
            [](std::vector<LogEntry> logs) { return save_system_logs(std::move(logs)); });
  // One object under "params" carries the whole query, so a new filter belongs in
  // SystemLogsQueryParams and leaves this row as it is.
  table.add("query_system_logs_paginated", RunMode::Async, {"params"},
            [](SystemLogsQueryParams params) { return query_system_logs_paginated(params); });
  // The count is required and signed; zero and negative values reach the storage function as they
  // are, and it decides what they mean.
  table.add("cleanup_old_system_logs", RunMode::Async, {"days"},
            [](std::int64_t days) { return cleanup_old_system_logs(days); });

  // From here on the rows serve the second log, whose records are Log and not LogEntry.
  table.add("add_log", RunMode::Async, {"log"}, [](Log log) { return add_log(std::move(log)); });
  // Takes its filters as separate keys, where query_logs_paginated takes one object. A missing
  // targetId or status goes on as nullopt.
  table.add("get_logs_paginated", RunMode::Async, {"page", "pageSize", "targetId", "status"},
            [](std::int64_t page, std::int64_t page_size, Text target_id, Text status) {
              return get_logs_paginated(page, page_size, std::move(target_id), std::move(status));
            });
  table.add("query_logs_paginated", RunMode::Async, {"params"},
            [](LogsQueryParams params) { return query_logs_paginated(params); });
  table.add("get_logs_stats", RunMode::Async, {"targetId"},
            [](Text target_id) { return get_logs_stats(std::move(target_id)); });
  table.add("get_event_types", RunMode::Async, [] { return get_event_types(); });
  table.add("clear_all_logs", RunMode::Async, [] { return clear_all_logs(); });
  table.add("cleanup_old_logs", RunMode::Async, {"days"},
            [](std::int64_t days) { return cleanup_old_logs(days); });
}

// The rows up to get_active_session concern usage sessions, the later ones upload sessions.
// Several names differ by "upload" alone, such as get_target_metrics and
// get_upload_target_metrics, so check which group a change is meant for.
void register_session_commands(ipc::CommandTable& table) {
  table.add("check_inactive_sessions", RunMode::Async, [] { return check_inactive_sessions(); });
  // Both counts are std::int64_t, so swapping two keys would still compile: with discovered 10 and
  // ignored 2, the function would receive 2 and 10.
  table.add("record_discovered_files", RunMode::Async, {"targetId", "discovered", "ignored"},
            [](std::string target_id, std::int64_t discovered, std::int64_t ignored) {
              return record_discovered_files(target_id, discovered, ignored);
            });
  // Bytes come before the duration, which is in milliseconds: an upload of 1.5 seconds is passed
  // as 1500.
  table.add("record_upload_metrics", RunMode::Async, {"targetId", "isPhoto", "bytes", "durationMs"},
            [](std::string target_id, bool is_photo, std::int64_t bytes, std::int64_t duration_ms) {
              return record_upload_metrics(target_id, is_photo, bytes, duration_ms);
            });
  table.add("get_target_metrics", RunMode::Async, {"limit"},
            [](Limit limit) { return get_target_metrics(limit); });
  table.add("get_recent_sessions", RunMode::Async, {"limit"},
            [](Limit limit) { return get_recent_sessions(limit); });
  table.add("get_active_session", RunMode::Async, [] { return get_active_session(); });

  table.add("get_upload_target_metrics", RunMode::Async, {"limit"},
            [](Limit limit) { return get_upload_target_metrics(limit); });
  // The session id is the one required argument among the upload-session rows; the others take an
  // optional limit or nothing.
  table.add("get_upload_session_details", RunMode::Async, {"sessionId"},
            [](std::string session_id) { return get_upload_session_details(session_id); });
  table.add("get_upload_sessions", RunMode::Async, {"limit"},
            [](Limit limit) { return get_upload_sessions(limit); });
  table.add("get_active_upload_session", RunMode::Async,
            [] { return get_active_upload_session(); });
}

}  // namespace tovrel::interface::storage
