#include "main/tray_seam.hpp"

#include "modules/tray/icon.hpp"
#include "modules/tray/polling.hpp"
#include "platform/tray.hpp"

namespace tovrel::main {

// The shell has no display yet, so the tray is the null one: its creation succeeds and the
// menu logic runs. The desktop window's shell brings the status-notifier backend.
std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle> app) {
  return modules::tray::create_tray(std::move(app), std::make_shared<platform::NullTrayBackend>());
}

void start_program_tray_polling(std::shared_ptr<platform::AppHandle>) {
  modules::tray::spawn_tray_polling_task();
}

}  // namespace tovrel::main
