#include "platform/desktop/desktop_notifier.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "runtime/spawn.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform::desktop {
namespace {

constexpr std::string_view kTarget = "app::notifications";

bool notify_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init(std::string(kAppName).c_str()) == TRUE; });
  return ready;
}

}  // namespace

void show_desktop_notification(std::string title, std::string body) {
  runtime::spawn("desktop-notification", [title = std::move(title), body = std::move(body)] {
    if (!notify_ready()) {
      telemetry::warn(kTarget, "[Notifications] libnotify não iniciou; notificação não mostrada");
      return;
    }
    NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    if (notify_notification_show(note, &error) == FALSE) {
      telemetry::warn(kTarget, "[Notifications] notificação do sistema não mostrada",
                      {{"error", error != nullptr ? error->message : "unknown"}});
      g_clear_error(&error);
    }
    g_object_unref(note);
  });
}

}  // namespace tovrel::platform::desktop
