#pragma once
// Desktop notifications through libnotify. Sending talks to the notification daemon over the
// session bus and may wait for it (or for its absence), so it runs on the shared task pool and
// never on the caller's thread.
#include <string>

namespace tovrel::platform::desktop {

// Queues the notification and returns at once; a failure to show it is logged.
void show_desktop_notification(std::string title, std::string body);

}  // namespace tovrel::platform::desktop
