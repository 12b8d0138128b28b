#pragma once
// The application handle through which the back end reaches the shell: events to the
// interface, the windows by label, the main thread, desktop notifications, the folder picker,
// the data folder, the default icon and the end of the process. Plus a recording fake.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

#include "shared/version.hpp"

namespace tovrel::platform {

inline constexpr std::string_view kMainWindow = kMainWindowLabel;

// An RGBA image, 4 bytes per pixel, rows top to bottom.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const Icon&, const Icon&) = default;
};

// The answer of a folder picker: a folder, the user's cancel, or no answer at all (the dialog
// went away without calling back).
struct FolderPick {
  enum class Outcome { Picked, Cancelled, Lost };
  Outcome outcome = Outcome::Cancelled;
  std::filesystem::path path;  // only when Picked

  static FolderPick picked(std::filesystem::path p) { return {Outcome::Picked, std::move(p)}; }
  static FolderPick cancelled() { return {Outcome::Cancelled, {}}; }
  static FolderPick lost() { return {Outcome::Lost, {}}; }
  friend bool operator==(const FolderPick&, const FolderPick&) = default;
};

// What a close handler decides about a user's request to close a window.
enum class CloseRequest { Allow, Veto };

class AppHandle {
 public:
  virtual ~AppHandle();
  // Sends the event with its payload to every window; the payload keeps its key order.
  virtual std::expected<void, std::string> emit(const std::string& event,
                                                const nlohmann::ordered_json& payload) = 0;
  // Whether the window labelled "main" has the focus; no value when there is no such window.
  virtual std::optional<bool> main_window_focused() = 0;
  virtual void show_notification(const std::string& title, const std::string& body) = 0;

  // Windows by label. Each operation fails with the shell's text when there is no such
  // window or the shell refuses.
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  // The handler runs on the main thread for each close request of the window; Veto keeps the
  // window. Replaces an earlier handler; false when there is no such window.
  virtual bool on_close_requested(std::string_view label,
                                  std::function<CloseRequest()> handler) = 0;

  // Runs fn on the main thread and waits for it; on the main thread itself fn runs at once
  // (a caller there waiting for itself would never return). An exception of fn reaches the
  // caller.
  virtual void run_on_main(const std::function<void()>& fn) = 0;
  // True on the thread that runs the shell's event loop.
  virtual bool on_main_thread() = 0;

  // Shows a folder picker with the title and waits, without a limit, for the user's answer.
  // Call it off the main thread (a command task); the dialog itself runs on the main thread.
  virtual FolderPick pick_folder(const std::string& title) = 0;

  // The application data folder; the shell's text when it cannot be named.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  // The default window icon; none when the application has none.
  virtual std::optional<Icon> default_window_icon() = 0;

  // Ends the process with the status at once: nothing is drained, no static destructor runs.
  virtual void exit(int status) = 0;
};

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
  void show_notification(const std::string& title, const std::string& body) override;

  bool has_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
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
