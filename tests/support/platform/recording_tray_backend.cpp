/*
 * Plays the tray for a test from both sides. The program's calls run under one mutex, note their
 * thread, and then either return the set error or append to the histories, whose last entries
 * count as what is shown now. On the user's side, choose and icon_event run the handlers that a
 * successful create stored.
 */
#include "support/platform/recording_tray_backend.hpp"

#include <utility>

namespace tovrel::platform {

// The caller must already hold mutex_, as this takes no lock. It runs ahead of the error checks,
// so failed calls show up in call_threads() too.
void RecordingTrayBackend::note_thread() { threads_.push_back(std::this_thread::get_id()); }

std::expected<void, std::string> RecordingTrayBackend::create(TrayIconSetup icon_request) {
  std::lock_guard lock(mutex_);
  note_thread();
  if (create_error_) return std::unexpected(*create_error_);
  created_ = true;
  icon_ = std::move(icon_request.icon);
  menu_on_left_click_ = icon_request.menu_on_left_click;
  on_menu_ = std::move(icon_request.on_menu);
  on_icon_ = std::move(icon_request.on_icon);
  // Creation's menu is the first entry, so after create and one successful set_menu menus_ holds
  // two.
  menus_.push_back(std::move(icon_request.menu));
  tooltips_.push_back(std::move(icon_request.tooltip));
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> RecordingTrayBackend::set_menu(const TrayMenuModel& menu) {
  std::lock_guard lock(mutex_);
  note_thread();
  // Counted before the error check: one failed and one successful set_menu add 2 here but a single
  // entry to menus_.
  ++set_menu_calls_;
  if (menu_error_) return std::unexpected(*menu_error_);
  menus_.push_back(menu);
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> RecordingTrayBackend::set_tooltip(const std::string& text) {
  std::lock_guard lock(mutex_);
  note_thread();
  if (tooltip_error_) return std::unexpected(*tooltip_error_);
  tooltips_.push_back(text);
  return {};
}

void RecordingTrayBackend::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}
void RecordingTrayBackend::fail_set_menu(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  menu_error_ = std::move(error);
}
void RecordingTrayBackend::fail_set_tooltip(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tooltip_error_ = std::move(error);
}

bool RecordingTrayBackend::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}
Icon RecordingTrayBackend::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}
bool RecordingTrayBackend::menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return menu_on_left_click_;
}
TrayMenuModel RecordingTrayBackend::menu() const {
  std::lock_guard lock(mutex_);
  // Before a successful create or set_menu there is no last entry, so a default-constructed model
  // is returned.
  return menus_.empty() ? TrayMenuModel{} : menus_.back();
}
std::string RecordingTrayBackend::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltips_.empty() ? std::string{} : tooltips_.back();
}
std::vector<TrayMenuModel> RecordingTrayBackend::menus() const {
  std::lock_guard lock(mutex_);
  return menus_;
}
std::vector<std::string> RecordingTrayBackend::tooltips() const {
  std::lock_guard lock(mutex_);
  return tooltips_;
}
std::vector<std::thread::id> RecordingTrayBackend::call_threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}
std::size_t RecordingTrayBackend::set_menu_calls() const {
  std::lock_guard lock(mutex_);
  return set_menu_calls_;
}

bool RecordingTrayBackend::wait_for_menus(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so menus installed earlier count. The result is false
  // if there are still too few when the timeout ends.
  return changed_.wait_for(lock, timeout, [&] { return menus_.size() >= count; });
}

bool RecordingTrayBackend::choose(const std::string& id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!created_ || !on_menu_) return false;
    // The handler is copied and called after the lock is gone, so it may call back into set_menu
    // or set_tooltip, which would otherwise block on the mutex this thread holds.
    handler = on_menu_;
  }
  handler(id);
  return true;
}

bool RecordingTrayBackend::icon_event(const TrayIconEvent& event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!created_ || !on_icon_) return false;
    handler = on_icon_;
  }
  handler(event);
  return true;
}

}  // namespace tovrel::platform
