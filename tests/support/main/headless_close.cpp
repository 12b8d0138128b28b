// A user's close of a headless shell's window, which only tests make.
#include <functional>
#include <mutex>

#include "main/shell/headless_shell.hpp"

namespace tovrel::main::shell {

platform::CloseRequest HeadlessShell::request_close(std::string_view label) {
  // The handler is copied under the lock but run after its release, so mutex_ is not held while it
  // runs.
  std::function<platform::CloseRequest()> handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = close_handlers_.find(label);
    if (it != close_handlers_.end()) handler = it->second;
  }
  // Stays Allow when no handler is registered for the label.
  auto decision = platform::CloseRequest::Allow;
  if (handler) run_on_main([&] { decision = handler(); });
  if (decision == platform::CloseRequest::Allow) {
    std::lock_guard lock(mutex_);
    // Looked up afresh, since the lock was free while the handler ran and the window may already
    // be gone.
    if (const auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
    if (const auto it = close_handlers_.find(label); it != close_handlers_.end()) {
      close_handlers_.erase(it);
    }
  }
  return decision;
}

}  // namespace tovrel::main::shell
