#pragma once
// The pause, tray-statistics and locale commands, with what their tests change.
#include "interface/ipc/command_table.hpp"
#include "modules/tray/metrics.hpp"

namespace tovrel::interface::tray {

// The rows of register_tray_commands, with `get_tray_stats` gathering as `collect` says.
void add_tray_commands(ipc::CommandTable& table, modules::tray::CollectSettings collect = {});

}  // namespace tovrel::interface::tray
