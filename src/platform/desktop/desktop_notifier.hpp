#pragma once
// Desktop notifications through libnotify. Sending talks to the notification daemon over the
// session bus and may wait for it (or for its absence), so it runs on the shared task pool and
// never on the caller's thread. Each carries the program's icon; a daemon that reads markup in
// bodies gets the body escaped, so it shows the text as written.
#include <filesystem>
#include <string>

namespace tovrel::platform::desktop {

// Queues the notification and returns at once; a failure to show it is logged.
void show_desktop_notification(std::string title, std::string body);

// The image file (an absolute path) later notifications carry as their icon; the tray sets it
// once it has written its PNG.
void set_notification_icon(const std::filesystem::path& file);

}  // namespace tovrel::platform::desktop
