/*
 * Tracks whether a tray host is registered in the session. start subscribes to the watcher's
 * signals and to its bus name; both lead to read_host, which asks for the registered property
 * asynchronously and passes the answer to set_state. A lost name goes to set_state directly.
 * set_state is the one place where the state changes and where the changes are logged.
 */
#include "platform/desktop/tray_host.hpp"

#include <gio/gio.h>

#include "platform/dbus.hpp"
#include "telemetry/log.hpp"

namespace tovrel::platform::desktop {
namespace {

constexpr std::string_view kTarget = "app::tray";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;

}  // namespace

std::shared_ptr<TrayHostWatch> TrayHostWatch::start() {
  std::shared_ptr<TrayHostWatch> watch(new TrayHostWatch());
  auto bus = connect_bus(G_BUS_TYPE_SESSION);
  if (!bus) {
    // Without a bus nothing is subscribed, so this watch stays Absent for good.
    watch->set_state(State::Absent);
    return watch;
  }
  watch->bus_ = *bus;
  auto* self = watch.get();
  // A host that registers or leaves changes the watcher's answer.
  watch->signals_ = g_dbus_connection_signal_subscribe(
      watch->bus_, kStatusNotifierWatcher, nullptr, nullptr, kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
         gpointer data) { static_cast<TrayHostWatch*>(data)->read_host(); },
      self, nullptr);
  // GIO calls one of the two callbacks soon after this even if the name never changes, which is
  // what moves the state out of Unknown; no separate first read is needed.
  watch->watch_ = g_bus_watch_name_on_connection(
      watch->bus_, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<TrayHostWatch*>(data)->read_host();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TrayHostWatch*>(data)->set_state(State::Absent);
      },
      self, nullptr);
  return watch;
}

// The callbacks hold a raw pointer to this object, so both registrations are removed before the
// connection is closed. An id of 0 means that registration was never made.
TrayHostWatch::~TrayHostWatch() {
  if (bus_ == nullptr) return;
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signals_);
  close_bus(bus_);
}

void TrayHostWatch::read_host() {
  // The reply can arrive after the watch is destroyed, so the call carries a weak pointer and not
  // `this`. It lives on the heap to pass through the C callback, whose unique_ptr frees it on
  // success and failure alike.
  auto* weak = new std::weak_ptr<TrayHostWatch>(weak_from_this());
  g_dbus_connection_call(
      bus_, kStatusNotifierWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kStatusNotifierWatcher, "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<TrayHostWatch>> weak(
            static_cast<std::weak_ptr<TrayHostWatch>*>(data));
        // The error is not asked for: a timeout, a missing watcher and a refused call all leave
        // the reply null and count as no host.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        bool registered = false;
        if (reply != nullptr) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value) == TRUE;
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        if (auto self = weak->lock()) self->set_state(registered ? State::Present : State::Absent);
      },
      weak);
}

void TrayHostWatch::set_state(State state) {
  // Absent is warned about once per watch, while each move from Absent to Present is logged.
  // Unknown, Absent, Present, Absent, Present gives one warning and two infos; Unknown straight to
  // Present logs nothing.
  const auto before = state_.exchange(state);
  if (state == State::Absent && !told_absent_) {
    told_absent_ = true;
    telemetry::warn(kTarget,
                    "[Tray] nenhum host de bandeja na sessão (StatusNotifierWatcher); fechar a "
                    "janela vai minimizá-la");
  } else if (state == State::Present && before == State::Absent) {
    telemetry::info(kTarget,
                    "[Tray] host de bandeja encontrado; fechar a janela volta a escondê-la");
  }
}

}  // namespace tovrel::platform::desktop
