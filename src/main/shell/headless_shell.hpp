#pragma once
// The shell without a display: a GLib main loop on the thread that runs it, the configured
// windows as plain state (the interface reaches the program through the loopback bridge),
// events handed to listeners, no dialogs unless a picker is given.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/shell/shell.hpp"
#include "platform/app_handle.hpp"

using GMainLoop = struct _GMainLoop;

namespace tovrel::main::shell {

struct HeadlessShellOptions {
  // Labels of the configured windows (the generated context's); each starts visible.
  std::vector<std::string> windows{std::string(platform::kMainWindow)};
  // The data folder; none: the shell's text when asked.
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<platform::Icon> default_icon;
  // Answers the folder picker on the calling thread (a command task: there is no dialog that
  // needs the main loop, and a picker that waits for the page must not hold the loop);
  // empty: every pick is cancelled.
  std::function<platform::FolderPick(const std::string& title)> folder_picker;
  // Ends the process; empty: _exit after flushing the standard streams.
  std::function<void(int status)> exit_process;
};

class HeadlessShell : public Shell {
 public:
  using EventListener =
      std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

  explicit HeadlessShell(HeadlessShellOptions options = {});
  ~HeadlessShell() override;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Runs the event loop on the calling thread, which becomes the main thread, until quit.
  // `on_start` runs on it first, as the loop's first work (the setup hook).
  void run(const std::function<void()>& on_start = {});
  // Makes run return (tests; the program ends through exit).
  void quit();

  // Events from now on also go to the listener (the bridge's event stream).
  std::uint64_t add_event_listener(EventListener listener);
  void remove_event_listener(std::uint64_t id);

  // A user's request to close the window, as the window would report it; runs the close
  // handler on the main thread. Allow (or no handler) removes the window. For the tests (no
  // user closes a window the headless shell has): defined in tests/support/main, never in the
  // program.
  platform::CloseRequest request_close(std::string_view label);

  struct WindowState {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
  };
  std::optional<WindowState> window(std::string_view label) const;

  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::ordered_json& payload) override;
  std::optional<bool> main_window_focused() override;
  void show_notification(const std::string& title, const std::string& body) override;
  bool has_window(std::string_view label) override;
  bool on_close_requested(std::string_view label,
                          std::function<platform::CloseRequest()> handler) override;
  bool on_main_thread() override;
  platform::FolderPick pick_folder(const std::string& title) override;
  std::optional<platform::Icon> default_window_icon() override;

 private:
  bool change_window(std::string_view label, WindowChange change) override;
  GMainContext* main_context() const override;

  HeadlessShellOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<std::thread::id> main_thread_{};

  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::map<std::string, std::function<platform::CloseRequest()>, std::less<>> close_handlers_;
  std::map<std::uint64_t, EventListener> listeners_;
  std::uint64_t next_listener_ = 1;
};

}  // namespace tovrel::main::shell
