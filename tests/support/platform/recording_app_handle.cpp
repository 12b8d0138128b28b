/*
 * Plays the application shell for tests: it records what the code under test asks for and answers
 * from state the test has set. Window operations go through window_op, which changes a map of
 * window states by label. One mutex guards the recorded data, and it is released before foreign
 * code such as a main-thread function or a close handler runs, so that code may call the handle
 * again. Emitted events, notifications and exits wake the wait_for_ calls, which let a test wait
 * for work on other threads.
 */
#include "support/platform/recording_app_handle.hpp"

#include <fmt/format.h>

namespace tovrel::platform {
namespace {
// The recording handle whose run_on_main is running on this thread, if any.
thread_local const RecordingAppHandle* t_running_main = nullptr;
}  // namespace

// Starts with a main window, so tests that do not care about windows need no set-up.
RecordingAppHandle::RecordingAppHandle() {
  windows_.emplace(std::string(kMainWindow), WindowState{});
}

std::expected<void, std::string> RecordingAppHandle::emit(const std::string& event,
                                                          const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // Attempts include the failed ones, while events_ holds only what got through; comparing the two
  // shows how many were refused.
  ++emit_attempts_;
  if (emit_failure_) return std::unexpected(*emit_failure_);
  events_.push_back({event, payload});
  changed_.notify_all();
  return {};
}

// No value means there is no main window, which differs from a window without focus.
std::optional<bool> RecordingAppHandle::main_window_focused() {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(kMainWindow);
  if (it == windows_.end()) return std::nullopt;
  return it->second.focused;
}

bool RecordingAppHandle::main_window_shown() {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(kMainWindow);
  // Without a main window it stands for a shell that knows no window state.
  return it == windows_.end() || (it->second.visible && !it->second.minimized);
}

void RecordingAppHandle::show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
  changed_.notify_all();
}

bool RecordingAppHandle::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// The shared path of the window operations. The change runs with mutex_ held, so it may only touch
// the state it is given; calling a method of the handle from it would deadlock.
std::expected<void, std::string> RecordingAppHandle::window_op(
    std::string_view op, std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  // Recorded before the checks, so calls also shows operations that failed, for example "show
  // main" for a label "main".
  calls_.push_back(fmt::format("{} {}", op, label));
  const auto it = windows_.find(label);
  // A missing window is reported ahead of a set failure, so window_failure_ shows only on windows
  // that exist.
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  if (window_failure_) return std::unexpected(*window_failure_);
  change(it->second);
  return {};
}

std::expected<void, std::string> RecordingAppHandle::show_window(std::string_view label) {
  return window_op("show", label, [](WindowState& w) { w.visible = true; });
}

std::expected<void, std::string> RecordingAppHandle::hide_window(std::string_view label) {
  // A hidden window cannot keep the focus, so both flags are cleared; showing it again does not
  // bring the focus back.
  return window_op("hide", label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

std::expected<void, std::string> RecordingAppHandle::unminimize_window(std::string_view label) {
  return window_op("unminimize", label, [](WindowState& w) { w.minimized = false; });
}

std::expected<void, std::string> RecordingAppHandle::minimize_window(std::string_view label) {
  // Leaves visible as it is, which is why main_window_shown has to look at both flags.
  return window_op("minimize", label, [](WindowState& w) { w.minimized = true; });
}

std::expected<void, std::string> RecordingAppHandle::focus_window(std::string_view label) {
  return window_op("focus", label, [](WindowState& w) { w.focused = true; });
}

bool RecordingAppHandle::on_close_requested(std::string_view label,
                                            std::function<CloseRequest()> handler) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return false;
  // A window has one handler: registering again replaces the earlier one. An unknown label is
  // refused and nothing is stored.
  close_handlers_.insert_or_assign(std::string(label), std::move(handler));
  return true;
}

// Runs the function at once on the calling thread and returns when it is done. No other thread is
// involved; "main" is only a mark that on_main_thread reads.
void RecordingAppHandle::run_on_main(const std::function<void()>& fn) {
  {
    // Locked for the count alone, so that fn can use the handle.
    std::lock_guard lock(mutex_);
    ++run_on_main_calls_;
  }
  // Calls can nest, also across two handles: while B runs inside A, only B counts as being on its
  // main thread, and A does again once B returns.
  const auto* previous = t_running_main;
  t_running_main = this;
  try {
    fn();
  } catch (...) {
    // Restored on an exception as well, or this thread would go on counting as the main one after
    // fn has failed.
    t_running_main = previous;
    throw;
  }
  t_running_main = previous;
}

bool RecordingAppHandle::on_main_thread() { return t_running_main == this; }

FolderPick RecordingAppHandle::pick_folder(const std::string& title) {
  std::lock_guard lock(mutex_);
  calls_.push_back("pick " + title);
  // Queued answers are used up in the order they were added; with none left the user is taken to
  // have cancelled.
  if (picks_.empty()) return FolderPick::cancelled();
  FolderPick pick = std::move(picks_.front());
  picks_.erase(picks_.begin());
  return pick;
}

std::expected<std::filesystem::path, std::string> RecordingAppHandle::app_data_dir() {
  std::lock_guard lock(mutex_);
  if (!app_data_dir_) return std::unexpected(std::string("no app data folder"));
  return *app_data_dir_;
}

std::optional<Icon> RecordingAppHandle::default_window_icon() {
  std::lock_guard lock(mutex_);
  return icon_;
}

// Only records the status and returns, so code after the call goes on running, unlike after a real
// exit.
void RecordingAppHandle::exit(int status) {
  std::lock_guard lock(mutex_);
  exits_.push_back(status);
  changed_.notify_all();
}

void RecordingAppHandle::set_main_window_focused(std::optional<bool> focused) {
  std::lock_guard lock(mutex_);
  if (!focused) {
    // No value takes the main window away, so main_window_focused then has no answer and
    // main_window_shown is true.
    windows_.erase(std::string(kMainWindow));
    return;
  }
  // Creates the window again if it had been taken away; for an existing one the other flags stay.
  windows_[std::string(kMainWindow)].focused = *focused;
}

void RecordingAppHandle::set_emit_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(error);
}

void RecordingAppHandle::set_window(std::string label, std::optional<WindowState> state) {
  std::lock_guard lock(mutex_);
  if (!state) {
    windows_.erase(label);
    // The handler goes with its window, so a new window under the same label starts without one.
    close_handlers_.erase(label);
    return;
  }
  windows_.insert_or_assign(std::move(label), *state);
}

std::optional<RecordingAppHandle::WindowState> RecordingAppHandle::window(
    std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void RecordingAppHandle::set_window_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  window_failure_ = std::move(error);
}

// Acts as the user closing a window: asks the handler, if any, and removes the window when closing
// is allowed.
CloseRequest RecordingAppHandle::request_close(std::string_view label) {
  std::function<CloseRequest()> handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = close_handlers_.find(label);
    // Copied so that it can run without the lock; it may then call the handle, or even replace
    // itself, while it runs.
    if (it != close_handlers_.end()) handler = it->second;
  }
  CloseRequest decision = CloseRequest::Allow;
  // Run as main-thread work, so on_main_thread is true inside the handler and the call counts in
  // run_on_main_calls. If the handler throws, the window stays.
  if (handler) run_on_main([&] { decision = handler(); });
  // set_window locks for itself, so this has to stand outside the locked block above.
  if (decision == CloseRequest::Allow) set_window(std::string(label), std::nullopt);
  return decision;
}

void RecordingAppHandle::queue_folder_pick(FolderPick pick) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(pick));
}

void RecordingAppHandle::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(dir);
}

void RecordingAppHandle::set_default_window_icon(std::optional<Icon> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}

std::vector<RecordingAppHandle::EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordingAppHandle::EmittedEvent> RecordingAppHandle::events_named(
    const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> out;
  for (const auto& e : events_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

std::vector<RecordingAppHandle::Notification> RecordingAppHandle::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::size_t RecordingAppHandle::emit_attempts() const {
  std::lock_guard lock(mutex_);
  return emit_attempts_;
}

std::vector<std::string> RecordingAppHandle::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<int> RecordingAppHandle::exit_statuses() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::size_t RecordingAppHandle::run_on_main_calls() const {
  std::lock_guard lock(mutex_);
  return run_on_main_calls_;
}

// Forgets what was recorded but keeps what was set: windows, handlers, failures, queued picks, the
// data folder and the icon. Counts for wait_for_events and wait_for_notifications start again from
// zero.
void RecordingAppHandle::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  notifications_.clear();
  calls_.clear();
  exits_.clear();
  emit_attempts_ = 0;
  run_on_main_calls_ = 0;
}

bool RecordingAppHandle::wait_for_events(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the events recorded since the last clear, not since this call: with two already there,
  // waiting for two returns at once and waiting for three needs one more.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool RecordingAppHandle::wait_for_notifications(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

bool RecordingAppHandle::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !exits_.empty(); });
}

}  // namespace tovrel::platform
