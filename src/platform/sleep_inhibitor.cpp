#include "platform/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/dbus.hpp"
#include "shared/guarded.hpp"
#include "shared/text.hpp"

namespace tovrel::platform {

SleepInhibitor::~SleepInhibitor() = default;

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// A bus that accepts the call but never answers must not hold the caller for long.
constexpr int kCallTimeoutMs = 5000;

// D-Bus strings are UTF-8 without zero bytes; anything else would be cut or refused by GLib.
std::expected<void, std::string> check_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !shared::is_valid_utf8(text)) {
    return std::unexpected("texto inválido para D-Bus: " + shared::lossy_utf8(text));
  }
  return {};
}

class LogindInhibitor : public SleepInhibitor {
 public:
  std::expected<int, std::string> acquire(std::string_view what, std::string_view who,
                                          std::string_view why, std::string_view mode) override {
    for (const auto text : {what, who, why, mode}) {
      if (auto ok = check_text(text); !ok) return std::unexpected(ok.error());
    }
    auto bus = connect_bus(G_BUS_TYPE_SYSTEM);
    if (!bus) return std::unexpected(bus.error());
    GDBusConnection* connection = *bus;
    GError* error = nullptr;

    const std::string w(what), h(who), y(why), m(mode);
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", w.c_str(), h.c_str(), y.c_str(), m.c_str()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    std::expected<int, std::string> result = std::unexpected(std::string());
    if (reply == nullptr) {
      result = std::unexpected(take_error_text(error));
    } else {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      // The list keeps its own copies and closes them when it goes; get() answers a duplicate.
      const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, &error) : -1;
      if (fd >= 0) {
        result = fd;
      } else if (error != nullptr) {
        result = std::unexpected(take_error_text(error));
      } else {
        result = std::unexpected(std::string("Inhibit respondeu sem descritor"));
      }
    }
    if (fds != nullptr) g_object_unref(fds);
    close_bus(connection);
    return result;
  }

  std::expected<void, std::string> release(int descriptor) override {
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    if (::close(descriptor) != 0 && errno != EINTR) {
      return std::unexpected(shared::os_error_text(errno));
    }
    return {};
  }
};

}  // namespace

// Never destroyed: a thread may still read the slot while the process ends.
shared::Guarded<std::shared_ptr<SleepInhibitor>>& detail::sleep_inhibitor_slot() {
  static auto* s = new shared::Guarded<std::shared_ptr<SleepInhibitor>>;
  return *s;
}

std::shared_ptr<SleepInhibitor> make_logind_inhibitor() {
  return std::make_shared<LogindInhibitor>();
}

std::shared_ptr<SleepInhibitor> sleep_inhibitor() {
  return detail::sleep_inhibitor_slot().with([](std::shared_ptr<SleepInhibitor>& inhibitor) {
    if (!inhibitor) inhibitor = make_logind_inhibitor();
    return inhibitor;
  });
}

}  // namespace tovrel::platform
