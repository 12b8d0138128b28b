#pragma once
// The window's calls wired to the program: the shell's plug-in table over the window's dialogs
// and the opener, the program's commands through its dispatcher, both behind the window's
// message handler.
#include <memory>

#include "interface/ipc/dispatcher.hpp"
#include "main/shell/window_shell.hpp"

namespace tovrel::main::shell {

class WindowIpc {
 public:
  // `commands` outlives this; the window's handler is set here.
  WindowIpc(const std::shared_ptr<WindowShell>& window, const interface::ipc::Dispatcher& commands);
  // Takes the handler back: the window answers no more calls.
  ~WindowIpc();
  WindowIpc(const WindowIpc&) = delete;
  WindowIpc& operator=(const WindowIpc&) = delete;

 private:
  std::weak_ptr<WindowShell> window_;
  std::unique_ptr<interface::ipc::Dispatcher> plugins_;
};

}  // namespace tovrel::main::shell
