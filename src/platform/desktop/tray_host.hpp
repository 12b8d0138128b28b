#pragma once
// Whether the session has a tray host that shows status-notifier items: the watcher
// org.kde.StatusNotifierWatcher owns its name on the session bus and answers true to
// IsStatusNotifierHostRegistered. Followed as it changes (the name coming and going, the
// watcher's host signals), never polled. The first time no host is found, the log says so, once.
// Created and read on the main thread; its callbacks run on the main loop.
#include <atomic>
#include <memory>
#include <string>

using GDBusConnection = struct _GDBusConnection;

namespace tovrel::platform::desktop {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class TrayHostWatch : public std::enable_shared_from_this<TrayHostWatch> {
 public:
  enum class State { Unknown, Absent, Present };

  // Watches the session bus of the environment; without one there is no host.
  static std::shared_ptr<TrayHostWatch> start();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  State state() const { return state_.load(); }
  // A host is known to show the tray icon; while unknown, there is none to count on.
  bool host_present() const { return state() == State::Present; }

 private:
  TrayHostWatch() = default;
  void read_host();
  void set_state(State state);

  std::atomic<State> state_{State::Unknown};
  bool told_absent_ = false;
  GDBusConnection* bus_ = nullptr;
  unsigned watch_ = 0;
  unsigned signals_ = 0;
};

}  // namespace tovrel::platform::desktop
