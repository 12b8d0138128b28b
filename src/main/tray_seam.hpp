#pragma once
// Where the setup hook creates the tray and starts its polling, with the backend the running
// shell can show.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/app_handle.hpp"

namespace tovrel::main {

// Main thread; an error ends start-up.
std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle> app);
// Whether the desktop shows the tray icon: a window's tray and a tray host on the session bus.
// Without a window there is no desktop tray to miss (the headless shell's close stays a hide).
bool program_tray_shown();
// The program's entry among the desktop's applications, beside the data folder
// ($XDG_DATA_HOME/applications), with the tray's icon; rewritten only when it changed.
void register_program_desktop_entry(const std::filesystem::path& data_dir);
// Starts the polling for the life of the process; never waits.
void start_program_tray_polling(std::shared_ptr<platform::AppHandle> app);

}  // namespace tovrel::main
