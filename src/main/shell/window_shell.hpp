#pragma once
// The shell on a desktop: a GTK window "main" holding a WebKitGTK view that shows the embedded
// interface from app://localhost (a secure, CORS-enabled scheme answered out of the asset
// table under the served policy), with local storage kept in the data folder.
//
// The page reaches the program only through the script message handler "tovrel", and only
// while the view shows a document of the app origin; no other origin can load in any frame
// (the navigation policy refuses it, and the policy's default-src 'self' keeps other frames
// out). Replies and events go back by calling the page's receiver with bound arguments. A
// reply for a page that has since been reloaded is dropped. When the page's process dies the
// interface is loaded again (the back end never stopped), at most once per reload spacing. A
// change of the display's scale keeps the window within its screen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "main/shell/plugins.hpp"
#include "main/shell/shell.hpp"
#include "platform/app_handle.hpp"

using GtkWindow = struct _GtkWindow;
using WebKitWebView = struct _WebKitWebView;

namespace tovrel::main::shell::detail {
struct WindowParts;
}  // namespace tovrel::main::shell::detail

namespace tovrel::main::shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kMessageHandlerName = "tovrel";
inline constexpr std::string_view kFileDropEvent = "shell:file-drop";

// The document at `uri` belongs to the app origin (app://localhost, no port, no user).
bool is_app_origin_uri(std::string_view uri);
// A link the system browser (or mail program) takes: http, https or mailto.
bool is_external_link(std::string_view uri);
// The local paths of the file: URIs among a drop's URI list, in order.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// The window's size shrunk to the screen's work area where it is larger (both in the display's
// logical pixels); an unknown (empty) screen changes nothing.
WindowSize fit_window_size(WindowSize size, WindowSize screen);

struct WindowShellOptions {
  // Local storage and the web caches live below it ("webview"); none: WebKit's defaults.
  std::optional<std::filesystem::path> app_data_dir;
  // Where external links and new-window requests go; empty: the desktop opener.
  std::function<void(const std::string& url)> open_external;
  // Desktop notifications; empty: libnotify, off the calling thread.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Ends the process; empty: _exit after flushing the standard streams.
  std::function<void(int status)> exit_process;
  // A page whose process died is loaded again, at most once in this time (a process that dies
  // at once again would otherwise reload without end).
  std::chrono::milliseconds page_reload_spacing{10000};
};

class WindowShell : public Shell {
 public:
  // A page's call: its JSON text, and the one answer (an envelope text), given from any thread.
  using Reply = std::function<void(std::string envelope)>;
  using MessageHandler = std::function<void(std::string text, Reply reply)>;

  // Opens the display on the calling thread, which becomes the main thread, and creates the
  // configured window; the error says why there is no window. `context` outlives the shell.
  static std::expected<std::shared_ptr<WindowShell>, std::string> create(
      const context::AppContext& context, WindowShellOptions options = {});
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Where the page's calls go; set before run.
  void set_message_handler(MessageHandler handler);
  // The dialogs of this window (the plug-in calls and the folder picker use them).
  std::shared_ptr<Dialogs> dialogs() const;

  // Runs `on_start` (the setup hook), loads the entry page and runs the event loop on the
  // calling thread until quit.
  void run(const std::function<void()>& on_start = {});
  void quit();
  // run without its loop, for a caller that iterates the main context itself (tests); stop
  // gives the main context back.
  void start(const std::function<void()>& on_start = {});
  void stop();

  // Main thread only: the window and its view, null once the window is gone. For the tests and
  // benchmarks: defined in tests/support/main, never in the program.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  // Counts the documents the view has started or shown; a reply is delivered only to the
  // document its call came from. Defined in tests/support/main, never in the program.
  std::uint64_t page_generation() const;

  std::expected<void, std::string> emit(const std::string& event,
                                        const nlohmann::ordered_json& payload) override;
  std::optional<bool> main_window_focused() override;
  bool main_window_shown() override;
  void show_notification(const std::string& title, const std::string& body) override;
  bool has_window(std::string_view label) override;
  bool on_close_requested(std::string_view label,
                          std::function<platform::CloseRequest()> handler) override;
  bool on_main_thread() override;
  platform::FolderPick pick_folder(const std::string& title) override;
  std::optional<platform::Icon> default_window_icon() override;

  struct Impl;

 private:
  explicit WindowShell(std::shared_ptr<Impl> impl);
  // The window, view and document count, which start() and the tests' support read.
  const detail::WindowParts& parts() const;
  bool change_window(std::string_view label, WindowChange change) override;
  GMainContext* main_context() const override;

  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrel::main::shell
