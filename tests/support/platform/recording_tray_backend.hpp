#pragma once
// A tray backend for tests: keeps what it was given, fails on demand and plays the user.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.hpp"

namespace tovrel::platform {

// Keeps what it was given, can fail each call on demand, and lets a test play the user: choose
// an entry or act on the icon, through the handlers given at creation.
class RecordingTrayBackend : public TrayBackend {
 public:
  std::expected<void, std::string> create(TrayIconSetup icon_request) override;
  std::expected<void, std::string> set_menu(const TrayMenuModel& menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& text) override;

  // Until cleared, the call fails with `error` and records nothing.
  void fail_create(std::optional<std::string> error);
  void fail_set_menu(std::optional<std::string> error);
  void fail_set_tooltip(std::optional<std::string> error);

  bool created() const;
  Icon icon() const;
  bool menu_on_left_click() const;
  // The menu and tooltip shown now (creation's, or the latest set).
  TrayMenuModel menu() const;
  std::string tooltip() const;
  // Every menu and tooltip installed, creation's first.
  std::vector<TrayMenuModel> menus() const;
  std::vector<std::string> tooltips() const;
  // Threads the calls ran on, in order.
  std::vector<std::thread::id> call_threads() const;
  std::size_t set_menu_calls() const;
  // Blocks until at least `count` menus were installed.
  bool wait_for_menus(std::size_t count, std::chrono::milliseconds timeout) const;

  // The user's side; false before creation.
  bool choose(const std::string& id);
  bool icon_event(const TrayIconEvent& event);

 private:
  void note_thread();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> create_error_, menu_error_, tooltip_error_;
  bool created_ = false;
  Icon icon_;
  bool menu_on_left_click_ = false;
  TrayMenuHandler on_menu_;
  TrayIconHandler on_icon_;
  std::vector<TrayMenuModel> menus_;
  std::vector<std::string> tooltips_;
  std::vector<std::thread::id> threads_;
  std::size_t set_menu_calls_ = 0;
};

}  // namespace tovrel::platform
