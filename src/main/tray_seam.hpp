#pragma once
// Where the setup hook creates the tray and starts its polling, with the backend the running
// shell can show.
#include <expected>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"

namespace tovrel::main {

// Main thread; an error ends start-up.
std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle> app);
// Starts the polling for the life of the process; never waits.
void start_program_tray_polling(std::shared_ptr<platform::AppHandle> app);

}  // namespace tovrel::main
