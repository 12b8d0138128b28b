#pragma once
// What the shell runs once its windows exist (the setup hook), the close behaviour of the main
// window, and the reaction to a later launch of the program.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/single_instance.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::main {

inline constexpr const char* kCliArgsEvent = "cli-args-received";
// A later launch left out arguments that were not UTF-8: {"count": N} for the page's warning.
inline constexpr const char* kCliArgsRefusedEvent = "cli-args-refused";

struct SetupDeps {
  // Starts every actor (runs on a task of its own); empty: the program's actor system.
  std::function<std::expected<void, std::string>(std::shared_ptr<platform::AppHandle>)>
      start_actors;
  // Starts the periodic stalled-upload recovery; empty: the program's.
  std::function<void()> start_recovery;
  // Starts the look for monitored folders that come back; empty: the program's.
  std::function<void(std::shared_ptr<platform::AppHandle>)> start_folder_return;
  // The tray and its polling (main/tray_seam.cpp); empty: the program's.
  std::function<std::expected<void, std::string>(std::shared_ptr<platform::AppHandle>)> create_tray;
  std::function<void(std::shared_ptr<platform::AppHandle>)> start_tray_polling;
  // Whether the desktop shows the tray icon now (main/tray_seam.cpp); empty: the program's.
  std::function<bool()> tray_shown;
};

// The setup hook, in order: the actors, the stalled-upload recovery and the look for returning
// folders started off the main thread, the notification manager (30 s window), the disk alert's
// handle, the data folder and its locale.txt, the tray and its polling, and close-hides
// (close-minimises without a tray host) for the window "main". An error ends start-up.
std::expected<void, std::string> setup_app_handlers(const std::shared_ptr<platform::AppHandle>& app,
                                                    SetupDeps deps = {});

// The close request of "main": kept open and hidden instead, or, while the desktop shows no tray
// icon to bring it back, minimised.
platform::CloseRequest on_main_window_close(platform::AppHandle& app, bool tray_shown = true);

// The paths a launch names after "--upload".
using ExtractUploadFiles = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// A later launch reached this instance: "main" is shown, un-minimised and focused (failures
// ignored), the number of arguments it left out goes to the interface as "cli-args-refused",
// and its upload paths (relative ones taken in its working folder), when there are any, as
// "cli-args-received".
void handle_second_launch(platform::AppHandle& app, const LaunchMessage& launch,
                          const ExtractUploadFiles& extract);

}  // namespace tovrel::main
