#pragma once
// How the system reacts when a target's work cannot go on: the remote album or event is gone,
// the monitored folder is gone, or the service refuses access. Each reaction is best effort:
// every step is tried, a failed step is logged and the next one runs; nothing is reported to
// the caller and nothing is retried. The database work runs on the caller's thread; only the
// notification goes to a task of its own.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/notifications/manager.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::modules::targets::cleanup {

// Stops the watcher of a target; the running monitoring answers it (the actors above this
// layer hand it in).
using StopWatchingFn =
    std::function<std::expected<void, std::string>(const std::string& target_id)>;

inline constexpr std::string_view kAccessDeniedReason =
    "inscrição do usuário não está confirmada no álbum";
// What a monitoring paused for a missing folder keeps as its last error, before the folder.
inline constexpr std::string_view kRootMissingPrefix = "Pasta não encontrada: ";

// One record per failed step: WARN "... (será retentada)" when the error is a passing database
// error, else ERROR; fields target_id, operation, error. It retries nothing.
void log_cleanup_failure(std::string_view operation, std::string_view target_id,
                         std::string_view error);

// The target is gone: soft delete of the target, its cached names dropped, its unfinished
// uploads cancelled, its watcher stopped, its monitoring soft-deleted, the user told.
void handle_target_not_found(const std::string& target_id, const std::string& reason,
                             const StopWatchingFn& stop_watching);

// The monitored folder is gone: uploads cancelled, watcher stopped, monitoring paused, the user
// told and "monitoring:path-not-found" emitted through `app`.
void handle_path_not_found(const std::shared_ptr<platform::AppHandle>& app,
                           const std::string& target_id, const std::string& path,
                           const StopWatchingFn& stop_watching);

// The watched folder went away while watched (moved, deleted, unmounted): the same, but its
// queued uploads stay for the folder's return.
void handle_root_lost(const std::shared_ptr<platform::AppHandle>& app, const std::string& target_id,
                      const std::string& path, const StopWatchingFn& stop_watching);

// The service refuses access (subscription not confirmed): cached names dropped, uploads
// cancelled, watcher stopped, monitoring paused, the user told.
void handle_access_denied(const std::string& target_id, const StopWatchingFn& stop_watching);

// The "error" notification of a cleanup, handed to a spawned task that calls add_batch. No
// manager: WARN "<log_prefix> NotificationManager não disponível" and false. An absent name is
// looked up once the manager is known (the target id when none is found).
bool send_cleanup_notification(std::string_view log_prefix, const std::string& target_id,
                               std::optional<std::string> target_name,
                               std::vector<notifications::FileInfo> files, std::string detail);

// A folder as the one entry of a notification about it.
notifications::FileInfo folder_entry(const std::string& path);

// The target's name, or its id when the lookup fails or finds none.
std::string target_name_or_id(const std::string& target_id);

}  // namespace tovrel::modules::targets::cleanup
