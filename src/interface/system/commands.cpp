// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one):
// the start-up report, the disk-full state, the system information, the error-report test
// commands and the addresses handed to the desktop.
#include <string>

#include "interface/ipc/commands.hpp"
#include "interface/system/app.hpp"
#include "interface/system/dashboard.hpp"
#include "interface/system/uploader_user.hpp"
#include "modules/system/disk_alert.hpp"

namespace tovrel::interface {

void register_system_commands(ipc::CommandTable& table) {
  using ipc::RunMode;
  table.add("report_info_to_api", RunMode::Async, [] { return system::report_info_to_api(); });
  table.add("get_disk_full_state", RunMode::Sync,
            [] { return modules::system::DISK_FULL_ACTIVE().load(); });
  table.add("get_system_info", RunMode::Sync, [] { return system::get_system_info(); });
  // Both only answer: they raise nothing and send nothing to the error reporter.
  const auto answer_nothing = [] {};
  table.add("test_sentry_error", RunMode::Sync, answer_nothing);
  table.add("test_sentry_tracing", RunMode::Sync, answer_nothing);
  table.add("open_dashboard_checkin", RunMode::Sync, {"path"},
            [](std::string path) { return system::open_dashboard_checkin(path); });
  table.add("open_url", RunMode::Sync, {"url"},
            [](std::string url) { return system::open_url(url); });
}

}  // namespace tovrel::interface
