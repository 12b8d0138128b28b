#pragma once
// The return of a monitored folder that went away: while the program runs, every monitoring
// paused because its root was gone is looked at every so often, and once its root is a folder
// again it is started as the restore after a sign-in starts it, and the user is told.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "interface/monitoring/watcher.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::interface::monitoring {

inline constexpr std::string_view kPathReturnedEvent = "monitoring:path-returned";
inline constexpr std::chrono::milliseconds kFolderReturnInterval{15'000};

struct FolderReturnSettings {
  std::chrono::milliseconds interval = kFolderReturnInterval;
  // Returns once a user database is ready; empty: database::wait_for_database_initialized.
  std::function<void()> wait_for_database{};
  // The wait between looks; the look ends when it answers false, which only tests ask for.
  // Empty: a plain sleep that always answers true.
  std::function<bool(std::chrono::milliseconds)> sleep{};
  // What the starts run with.
  StartMonitorDeps start{};
};

// One look in the published database: answers how many monitorings were started again. A start
// that fails leaves the state its cleanup wrote, else stores 'stopped' with its error, as the
// restore does; a status write that fails keeps the watch and is tried at the next look.
std::size_t restart_returned_folders(const std::shared_ptr<platform::AppHandle>& app,
                                     const StartMonitorDeps& deps = {});

// Waits for a user database, then looks every `interval` until `sleep` answers false.
void look_for_returned_folders(const std::shared_ptr<platform::AppHandle>& app,
                               FolderReturnSettings settings = {});
// look_for_returned_folders on a detached thread of its own, for the setup hook.
void start_folder_return_look(const std::shared_ptr<platform::AppHandle>& app,
                              FolderReturnSettings settings = {});

}  // namespace tovrel::interface::monitoring
