#pragma once
// An application handle for tests that records what the back end asked of the shell and lets
// a test play the user and the shell's failures.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"

namespace tovrel::platform {

// Records what the back end asked of the shell; safe to use from any thread. Starts with a
// window "main" (visible, not minimised, without focus).
class RecordingAppHandle : public AppHandle {
 public:
  struct EmittedEvent {
    std::string event;
    nlohmann::ordered_json payload;
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
  };
  struct Notification {
    std::string title;
    std::string body;
    friend bool operator==(const Notification&, const Notification&) = default;
  };
  struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
  };

  RecordingAppHandle();

  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::ordered_json& payload) override;
  std::optional<bool> main_window_focused() override;
  bool main_window_shown() override;
  void show_notification(const std::string& title, const std::string& body) override;

  bool has_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> minimize_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  bool on_close_requested(std::string_view label, std::function<CloseRequest()> handler) override;

  // Runs fn on the calling thread, which counts as the main thread meanwhile.
  void run_on_main(const std::function<void()>& fn) override;
  bool on_main_thread() override;
  FolderPick pick_folder(const std::string& title) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::optional<Icon> default_window_icon() override;
  // Records the status; the process goes on.
  void exit(int status) override;

  // nullopt: no window "main" (the default is a window without focus).
  void set_main_window_focused(std::optional<bool> focused);
  // While set, every emit fails with this text and records nothing.
  void set_emit_failure(std::optional<std::string> error);
  // Adds (or, given no value, removes) a window.
  void set_window(std::string label, std::optional<WindowState> state);
  std::optional<WindowState> window(std::string_view label) const;
  // While set, every window operation fails with this text (the state stays).
  void set_window_failure(std::optional<std::string> error);
  // The user's close request: runs the handler; Allow (or no handler) removes the window.
  // Answers the decision.
  CloseRequest request_close(std::string_view label);
  // The picker's answers, one per call in order; once used up every pick is cancelled.
  void queue_folder_pick(FolderPick pick);
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void set_default_window_icon(std::optional<Icon> icon);

  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& event) const;
  std::vector<Notification> notifications() const;
  std::size_t emit_attempts() const;
  // Window operations and picker titles in call order, e.g. "show main", "pick <title>".
  std::vector<std::string> calls() const;
  std::vector<int> exit_statuses() const;
  std::size_t run_on_main_calls() const;
  void clear();

  // Waits until at least `count` events (notifications, exits) were recorded.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

 private:
  std::expected<void, std::string> window_op(std::string_view op, std::string_view label,
                                             const std::function<void(WindowState&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::vector<Notification> notifications_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, std::function<CloseRequest()>, std::less<>> close_handlers_;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> window_failure_;
  std::vector<FolderPick> picks_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<Icon> icon_;
  std::vector<std::string> calls_;
  std::vector<int> exits_;
  std::size_t emit_attempts_ = 0;
  std::size_t run_on_main_calls_ = 0;
};

}  // namespace tovrel::platform
