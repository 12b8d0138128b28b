#pragma once
// What the headless and the window shell do alike: the window operations by label, the wait
// for the main thread, the data folder and the end of the process. Each shell gives the rest.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

using GMainContext = struct _GMainContext;

namespace tovrel::main::shell {

class Shell : public platform::AppHandle {
 public:
  std::expected<void, std::string> show_window(std::string_view label) final;
  std::expected<void, std::string> hide_window(std::string_view label) final;
  std::expected<void, std::string> unminimize_window(std::string_view label) final;
  std::expected<void, std::string> minimize_window(std::string_view label) final;
  std::expected<void, std::string> focus_window(std::string_view label) final;
  void run_on_main(const std::function<void()>& fn) final;
  std::expected<std::filesystem::path, std::string> app_data_dir() final;
  void exit(int status) final;

 protected:
  enum class WindowChange { Show, Hide, Unminimize, Minimize, Focus };

  // `app_data_dir` none: the shell's text when asked; `exit_process` empty: _exit after
  // flushing the standard streams.
  Shell(std::optional<std::filesystem::path> app_data_dir,
        std::function<void(int status)> exit_process);

  // Applies the change to the window with the label; false when there is no such window.
  virtual bool change_window(std::string_view label, WindowChange change) = 0;
  // The context of the thread that runs the event loop.
  virtual GMainContext* main_context() const = 0;

 private:
  std::expected<void, std::string> window_op(std::string_view label, WindowChange change);

  std::optional<std::filesystem::path> app_data_dir_;
  std::function<void(int status)> exit_process_;
};

}  // namespace tovrel::main::shell
