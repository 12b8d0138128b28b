/*
 * Stands in for a desktop shell where there is no display: window operations only change flags in
 * a map, and the event loop is a GLib main loop on the default context. run() claims that context
 * for its thread and blocks until quit(), while other threads reach the loop through
 * main_context(). Windows, close handlers and listeners share one mutex; the main thread's id is
 * an atomic read without it.
 */
#include "main/shell/headless_shell.hpp"

#include <glib.h>

#include "telemetry/log.hpp"

namespace tovrel::main::shell {
namespace {

constexpr std::string_view kTarget = "app::shell";

}  // namespace

// The base is built first and copies its two fields out of `options`, so the later move into
// options_ takes nothing from it. context_ has to be set before loop_, which is made on it.
HeadlessShell::HeadlessShell(HeadlessShellOptions options)
    : Shell(options.app_data_dir, options.exit_process),
      options_(std::move(options)),
      context_(g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)),
      main_thread_(std::this_thread::get_id()) {
  // A label listed twice gives one window, since emplace leaves an existing entry alone.
  for (const auto& label : options_.windows) windows_.emplace(label, WindowState{});
}

HeadlessShell::~HeadlessShell() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void HeadlessShell::run(const std::function<void()>& on_start) {
  main_thread_ = std::this_thread::get_id();
  // Owned before on_start runs: on an unowned default context, g_main_context_invoke may run the
  // function on the calling thread instead of this one.
  if (!g_main_context_acquire(context_)) {
    telemetry::error(kTarget, "[Shell] o laço principal já roda em outra thread");
    return;
  }
  if (on_start) on_start();
  g_main_loop_run(loop_);
  g_main_context_release(context_);
}

void HeadlessShell::quit() { g_main_loop_quit(loop_); }

std::uint64_t HeadlessShell::add_event_listener(EventListener listener) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are not handed out again, so removing an old id cannot hit a newer
  // listener.
  const auto id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void HeadlessShell::remove_event_listener(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> HeadlessShell::emit(const std::string& event,
                                                     const nlohmann::ordered_json& payload) {
  // Copied under the lock and called outside it, so that a listener may add or remove listeners or
  // ask for a window without deadlocking on mutex_. One removed in the meantime can still get this
  // event.
  std::vector<EventListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  telemetry::debug(kTarget, "[Shell] evento emitido", {{"event", event}});
  for (const auto& listener : listeners) listener(event, payload);
  return {};
}

std::optional<bool> HeadlessShell::main_window_focused() {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(platform::kMainWindow);
  if (it == windows_.end()) return std::nullopt;
  return it->second.focused;
}

void HeadlessShell::show_notification(const std::string& title, const std::string& body) {
  telemetry::debug(kTarget, "[Shell] notificação sem área de trabalho",
                   {{"title", title}, {"body", body}});
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool HeadlessShell::change_window(std::string_view label, WindowChange change) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  auto& w = it->second;
  switch (change) {
    case WindowChange::Show: w.visible = true; break;
    // Hiding also drops the focus, and a later Show does not bring it back.
    case WindowChange::Hide:
      w.visible = false;
      w.focused = false;
      break;
    case WindowChange::Unminimize: w.minimized = false; break;
    case WindowChange::Minimize: w.minimized = true; break;
    case WindowChange::Focus: w.focused = true; break;
  }
  return true;
}

bool HeadlessShell::on_close_requested(std::string_view label,
                                       std::function<platform::CloseRequest()> handler) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return false;
  // A second handler for the same window replaces the first.
  close_handlers_.insert_or_assign(std::string(label), std::move(handler));
  return true;
}

GMainContext* HeadlessShell::main_context() const { return context_; }

// Until run() is called, the constructing thread counts as the main one.
bool HeadlessShell::on_main_thread() { return main_thread_.load() == std::this_thread::get_id(); }

platform::FolderPick HeadlessShell::pick_folder(const std::string& title) {
  if (!options_.folder_picker) return platform::FolderPick::cancelled();
  return options_.folder_picker(title);
}

std::optional<platform::Icon> HeadlessShell::default_window_icon() { return options_.default_icon; }

}  // namespace tovrel::main::shell
