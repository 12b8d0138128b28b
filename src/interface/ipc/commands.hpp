#pragma once
// The program's command list: every command area adds its rows from its own source. Each
// register_*_commands below is defined in src/interface/<area>/commands.cpp and owned by that
// area; the list that calls them (commands.cpp) never needs an edit.
#include <chrono>

#include "interface/ipc/command_table.hpp"

namespace tovrel::interface {

void register_system_commands(ipc::CommandTable& table);      // system, dashboard, reports
void register_file_commands(ipc::CommandTable& table);        // files, folders, cli, links
void register_token_commands(ipc::CommandTable& table);       // the auth token
void register_tray_commands(ipc::CommandTable& table);        // pause, tray stats, locale
void register_monitoring_commands(ipc::CommandTable& table);  // monitorings and their files
void register_upload_commands(ipc::CommandTable& table);      // upload queue
void register_storage_commands(ipc::CommandTable& table);     // logs, notifications, db, search
void register_sync_commands(ipc::CommandTable& table);        // albums, folders, caches, targets

}  // namespace tovrel::interface

namespace tovrel::interface::ipc {

// How long exit_app waits on the calling thread before the process ends.
inline constexpr std::chrono::milliseconds kExitAppDelay{100};

// The dispatcher's own rows: exit_app.
void register_ipc_commands(CommandTable& table);

// Every row of the program.
CommandTable build_command_table();

}  // namespace tovrel::interface::ipc
