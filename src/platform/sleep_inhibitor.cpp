#include "platform/sleep_inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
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

// Never destroyed: a thread may still read the slot while the process ends.
shared::Guarded<std::shared_ptr<SleepInhibitor>>& inhibitor_slot() {
  static auto* s = new shared::Guarded<std::shared_ptr<SleepInhibitor>>;
  return *s;
}

}  // namespace

std::shared_ptr<SleepInhibitor> make_logind_inhibitor() {
  return std::make_shared<LogindInhibitor>();
}

std::shared_ptr<SleepInhibitor> sleep_inhibitor() {
  return inhibitor_slot().with([](std::shared_ptr<SleepInhibitor>& inhibitor) {
    if (!inhibitor) inhibitor = make_logind_inhibitor();
    return inhibitor;
  });
}

std::shared_ptr<SleepInhibitor> set_sleep_inhibitor(std::shared_ptr<SleepInhibitor> inhibitor) {
  if (!inhibitor) inhibitor = make_logind_inhibitor();
  return inhibitor_slot().exchange(std::move(inhibitor));
}

// ---- the recording fake ----

std::expected<int, std::string> RecordingSleepInhibitor::acquire(std::string_view what,
                                                                 std::string_view who,
                                                                 std::string_view why,
                                                                 std::string_view mode) {
  std::lock_guard lock(mutex_);
  acquired_.push_back({std::string(what), std::string(who), std::string(why), std::string(mode)});
  if (acquire_error_) return std::unexpected(*acquire_error_);
  held_.push_back(next_);
  return next_++;
}

std::expected<void, std::string> RecordingSleepInhibitor::release(int descriptor) {
  std::lock_guard lock(mutex_);
  released_.push_back(descriptor);
  const auto it = std::find(held_.begin(), held_.end(), descriptor);
  const bool known = it != held_.end();
  if (known) held_.erase(it);
  if (release_error_) return std::unexpected(*release_error_);
  if (!known) return std::unexpected(shared::os_error_text(EBADF));
  return {};
}

void RecordingSleepInhibitor::fail_acquire(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  acquire_error_ = std::move(error);
}

void RecordingSleepInhibitor::fail_release(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  release_error_ = std::move(error);
}

std::vector<RecordingSleepInhibitor::Acquired> RecordingSleepInhibitor::acquired() const {
  std::lock_guard lock(mutex_);
  return acquired_;
}

std::vector<int> RecordingSleepInhibitor::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::vector<int> RecordingSleepInhibitor::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace tovrel::platform
