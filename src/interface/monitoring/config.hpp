#pragma once
// The stored monitoring configuration as the interface reads and edits it: a candidate
// automatic folder's check, the monitorings and their states, saving, updating, removing and
// clearing them, and the folder the user picks for a target with its bookmark. None of these
// starts a monitoring; only the removal by target stops its watcher.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "database/repositories/monitor.hpp"
#include "platform/app_handle.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::monitoring {

struct AutoFolderFlags {
  bool exists = false;
  bool is_directory = false;
  bool readable = false;
  bool writable = false;
  friend bool operator==(const AutoFolderFlags&, const AutoFolderFlags&) = default;
};

struct AutoFolderValidation {
  bool valid = false;
  std::optional<std::string> error;
  AutoFolderFlags flags;

  nlohmann::ordered_json to_json() const;
};

// Why a folder from outside cannot be a monitoring root (it holds a NUL byte, or it is not an
// absolute path, which would be read against the program's working folder); none when it can.
std::optional<std::string> monitoring_root_refusal(std::string_view path);

// File-system checks only; never fails.
AutoFolderValidation validate_auto_folder(
    const std::string& folder_path, const platform::FileSystem& fs = platform::real_filesystem());

// `id` is "<kind>:<target id>" (any kind).
std::expected<std::optional<database::repositories::Monitoring>, shared::AppError> get_monitoring(
    const std::string& id);
std::expected<std::optional<database::repositories::Monitoring>, shared::AppError>
get_monitoring_by_target(const std::string& target_id);
std::expected<std::vector<database::repositories::Monitoring>, shared::AppError>
get_all_monitorings();
std::expected<std::vector<database::repositories::MonitoringStateItem>, shared::AppError>
get_monitorings_states();

// Rewrites the target's row (live or removed, which stays removed) or inserts one. The bookmark
// and its stale flag stay when the folder is the stored one and no bookmark is sent.
std::expected<void, shared::AppError> save_monitoring(
    const database::repositories::Monitoring& config);

// A new root clears the bookmark; the same root keeps it. Nothing given changes nothing.
std::expected<void, shared::AppError> update_monitoring_config(
    const std::string& target_id, const std::optional<std::string>& watch_path,
    std::optional<bool> watch_subdirs);
// `id` is a target id or "album:<id>" / "evento:<id>".
std::expected<void, shared::AppError> update_monitor_status(
    const std::string& id, const std::string& status, const std::optional<std::string>& last_error);
// `id` is "<kind>:<target id>" (any kind); the watcher keeps running.
std::expected<void, shared::AppError> delete_monitoring(const std::string& id);
// Stops the target's watcher (a failing request only warns), then removes its monitoring.
std::expected<void, shared::AppError> delete_monitoring_by_target(
    const std::string& target_id, const actors::RegistryCell& registry = actors::ACTOR_REGISTRY());
// Every row, removed ones included; the schema's cascades take their monitoring files.
std::expected<void, shared::AppError> clear_all_monitorings();

struct SelectedMonitoringFolder {
  std::string path;
  bool requires_reauthorization = false;

  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kPickFolderTitle = "Selecionar pasta para monitoramento";

// Shows the folder picker, then stores the folder with its bookmark as the target's monitoring
// folder (a first choice creates a stopped monitoring, a removed one is brought back). None when
// the user cancels. Without a shell the picker counts as never answering.
std::expected<std::optional<SelectedMonitoringFolder>, shared::AppError> select_monitoring_folder(
    platform::AppHandle* app, const std::string& target_id, const std::string& target_type,
    const std::string& target_name, bool include_subdirs);

}  // namespace tovrel::interface::monitoring
