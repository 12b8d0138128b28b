#pragma once
// The storage rows of the logs and the sessions, added by register_storage_commands.
#include "interface/ipc/command_table.hpp"

namespace tovrel::interface::storage {

void register_log_commands(ipc::CommandTable& table);
void register_session_commands(ipc::CommandTable& table);

}  // namespace tovrel::interface::storage
