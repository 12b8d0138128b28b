/*
 * Sends desktop notifications from spawned tasks, so a slow daemon does not hold up the caller.
 * Each task initialises libnotify if needed, copies the shared icon path, fits the body to what
 * the daemon can read and then shows the note. The icon path is the state shared between callers
 * and tasks, and a mutex guards it.
 */
#include "platform/desktop/desktop_notifier.hpp"

#include <mutex>
#include <string_view>

#include <libnotify/notify.h>

#include "runtime/spawn.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform::desktop {
namespace {

constexpr std::string_view kTarget = "app::notifications";

std::mutex& icon_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& icon_path() {
  static std::string path;
  return path;
}

// Asked at each notification: the daemon may have been replaced since the last one.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l != nullptr; l = l->next) {
    if (std::string_view(static_cast<const char*>(l->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// For a daemon that parses markup "a & b" is sent as "a &amp; b"; one that does not would show the
// escape literally, so it gets the body unchanged.
std::string shown_body(const std::string& body) {
  if (!server_reads_body_markup()) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

bool notify_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Runs once even when several tasks arrive together. A failure is remembered too: later
  // notifications are then logged and dropped without another try.
  std::call_once(once, [] { ready = notify_init(std::string(shared::kAppName).c_str()) == TRUE; });
  return ready;
}

}  // namespace

void show_desktop_notification(std::string title, std::string body) {
  runtime::spawn("desktop-notify", [title = std::move(title), body = std::move(body)] {
    if (!notify_ready()) {
      telemetry::warn(kTarget, "[Notifications] libnotify não iniciou; notificação não mostrada");
      return;
    }
    std::string icon;
    {
      // The lock covers just the copy, so set_notification_icon does not wait while the daemon is
      // being asked.
      std::lock_guard lock(icon_mutex());
      icon = icon_path();
    }
    const std::string text = shown_body(body);
    NotifyNotification* note =
        notify_notification_new(title.c_str(), text.c_str(), icon.empty() ? nullptr : icon.c_str());
    GError* error = nullptr;
    if (notify_notification_show(note, &error) == FALSE) {
      telemetry::warn(kTarget, "[Notifications] notificação do sistema não mostrada",
                      {{"error", error != nullptr ? error->message : "unknown"}});
      g_clear_error(&error);
    }
    g_object_unref(note);
  });
}

void set_notification_icon(const std::filesystem::path& file) {
  std::lock_guard lock(icon_mutex());
  // The daemon is another process with its own working directory, so a relative path would not
  // lead it to the file.
  icon_path() = std::filesystem::absolute(file).string();
}

}  // namespace tovrel::platform::desktop
