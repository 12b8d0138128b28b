/*
 * Holds what the shells share: window operations by label, running work on the main thread, the
 * data folder and ending the process. The derived shell supplies change_window, on_main_thread and
 * main_context, and the methods here build on those three.
 */
#include "main/shell/shell.hpp"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "main/shell/main_call.hpp"

namespace tovrel::main::shell {

Shell::Shell(std::optional<std::filesystem::path> app_data_dir,
             std::function<void(int status)> exit_process)
    : app_data_dir_(std::move(app_data_dir)), exit_process_(std::move(exit_process)) {}

// Turns the derived shell's yes or no into the error text that the five window operations share.
std::expected<void, std::string> Shell::window_op(std::string_view label, WindowChange change) {
  if (!change_window(label, change)) {
    return std::unexpected(fmt::format("window not found: {}", label));
  }
  return {};
}

std::expected<void, std::string> Shell::show_window(std::string_view label) {
  return window_op(label, WindowChange::Show);
}

std::expected<void, std::string> Shell::hide_window(std::string_view label) {
  return window_op(label, WindowChange::Hide);
}

std::expected<void, std::string> Shell::unminimize_window(std::string_view label) {
  return window_op(label, WindowChange::Unminimize);
}

std::expected<void, std::string> Shell::minimize_window(std::string_view label) {
  return window_op(label, WindowChange::Minimize);
}

std::expected<void, std::string> Shell::focus_window(std::string_view label) {
  return window_op(label, WindowChange::Focus);
}

void Shell::run_on_main(const std::function<void()>& fn) {
  // Work asked for on the main thread runs at once, since waiting there for the loop would never
  // end. Either way fn has finished on return, so it may refer to the caller's locals.
  if (on_main_thread()) {
    fn();
    return;
  }
  run_on_context(main_context(), fn);
}

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() {
  if (!app_data_dir_) {
    return std::unexpected(std::string("Não foi possível encontrar diretório de dados local"));
  }
  return *app_data_dir_;
}

void Shell::exit(int status) {
  // A given function may return, and then exit() returns too.
  if (exit_process_) {
    exit_process_(status);
    return;
  }
  // _exit skips the usual flushing of stdio, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tovrel::main::shell
