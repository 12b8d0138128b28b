/*
 * Fills one table from the command areas in a fixed order, which decides the row that stays when
 * two areas use the same name.
 */
#include "interface/ipc/commands.hpp"

#include <thread>

namespace tovrel::interface::ipc {

void register_ipc_commands(CommandTable& table) {
  // No reply: the process ends, nothing drained.
  table.add_raw("exit_app", RunMode::Sync, {}, [](Invocation& inv) {
    inv.handler_started();
    // A raw row answers by itself; without this the Responder would still owe a reply and send an
    // error when destroyed.
    inv.reply.forget();
    std::this_thread::sleep_for(kExitAppDelay);
    inv.app->exit(0);
  });
}

CommandTable build_command_table() {
  CommandTable table;
  register_ipc_commands(table);
  register_system_commands(table);
  register_file_commands(table);
  register_token_commands(table);
  register_tray_commands(table);
  register_monitoring_commands(table);
  register_upload_commands(table);
  register_storage_commands(table);
  register_sync_commands(table);
  return table;
}

}  // namespace tovrel::interface::ipc
