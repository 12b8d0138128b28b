// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one).
#include "interface/tray/commands.hpp"

#include <string>

#include "interface/ipc/commands.hpp"
#include "interface/tray/locale.hpp"
#include "modules/tray/state.hpp"

namespace tovrel::interface {

namespace tray {

void add_tray_commands(ipc::CommandTable& table, modules::tray::CollectSettings collect) {
  namespace state = modules::tray;
  using ipc::RunMode;
  // The same object the polling emits; the tray itself is left as it is.
  table.add("get_tray_stats", RunMode::Async, [collect] {
    const auto stats = modules::tray::collect_metrics_async(collect);
    return modules::tray::stats_json(stats, state::UPLOADS_PAUSED.load());
  });
  table.add("toggle_pause_command", RunMode::Sync, [] {
    state::toggle_pause();
    return state::UPLOADS_PAUSED.load();
  });
  table.add("is_paused_command", RunMode::Sync, [] { return state::UPLOADS_PAUSED.load(); });
  table.add("resume_uploads_command", RunMode::Sync, [] {
    state::resume_uploads();
    return true;
  });
  table.add("pause_uploads_command", RunMode::Sync, [] {
    state::pause_uploads();
    return true;
  });
  table.add("get_system_locale", RunMode::Sync, [] { return get_system_locale(); });
  table.add("set_app_locale", RunMode::Sync, {"locale"},
            [](std::string locale) { set_app_locale(locale); });
}

}  // namespace tray

void register_tray_commands(ipc::CommandTable& table) { tray::add_tray_commands(table); }

}  // namespace tovrel::interface
