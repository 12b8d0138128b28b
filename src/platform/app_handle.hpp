#pragma once
// The application handle through which the back end reaches the shell: events to the
// interface, the windows by label, the main thread, desktop notifications, the folder picker,
// the data folder, the default icon and the end of the process.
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

inline constexpr std::string_view kMainWindow = shared::kMainWindowLabel;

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
  // Whether the window labelled "main" is on screen (shown, not minimised): figures sent only to
  // refresh what a page shows can wait while it is not. A shell that knows no window state (the
  // bridge's pages say for themselves) answers true.
  virtual bool main_window_shown();
  virtual void show_notification(const std::string& title, const std::string& body) = 0;

  // Windows by label. Each operation fails with the shell's text when there is no such
  // window or the shell refuses.
  virtual bool has_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize_window(std::string_view label) = 0;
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

}  // namespace tovrel::platform
