#pragma once
// The window and view a WindowShell holds, and the count of documents its view started. Only
// window_shell.cpp and the tests' support (tests/support/main) reach them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>

namespace tovrel::main::shell::detail {

struct WindowParts {
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  // A reply is delivered only to the document its call came from.
  std::atomic<std::uint64_t> generation{0};
};

}  // namespace tovrel::main::shell::detail
