#pragma once
// The monitoring area's command rows, with what they reach swappable for tests.
#include "actors/registry.hpp"
#include "interface/ipc/command_table.hpp"
#include "interface/monitoring/watcher.hpp"

namespace tovrel::interface::monitoring {

struct MonitoringCommandSettings {
  // The actor system the watcher commands talk to; null: the process's.
  const actors::RegistryCell* registry = nullptr;
  // What start_monitor runs with; empty members: that registry's actors and start_monitor's own
  // defaults.
  StartMonitorDeps start{};
};

void add_monitoring_commands(ipc::CommandTable& table, MonitoringCommandSettings settings = {});

}  // namespace tovrel::interface::monitoring
