// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one).
#include "interface/ipc/commands.hpp"

namespace tovrel::interface {

void register_tray_commands(ipc::CommandTable& /*table*/) {}

}  // namespace tovrel::interface
