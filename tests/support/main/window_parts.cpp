// The shell's window, view and document count, read by the tests and benchmarks only.
#include <gtk/gtk.h>

#include "main/shell/window_parts.hpp"
#include "main/shell/window_shell.hpp"

namespace tovrel::main::shell {

GtkWindow* WindowShell::gtk_window() const {
  return parts().window != nullptr ? GTK_WINDOW(parts().window) : nullptr;
}

WebKitWebView* WindowShell::web_view() const { return parts().view; }

std::uint64_t WindowShell::page_generation() const { return parts().generation.load(); }

}  // namespace tovrel::main::shell
