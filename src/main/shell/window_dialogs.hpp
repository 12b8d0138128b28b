#pragma once
// The window's native dialogs: a GTK message dialog for a confirmation, GtkFileChooserNative
// (the desktop portal where one runs) for files and folders. Each is shown on the main thread
// while the asking thread waits for the answer.
#include <functional>
#include <string>
#include <string_view>

#include "main/shell/plugins.hpp"

using GMainContext = struct _GMainContext;
using GtkWindow = struct _GtkWindow;
using GtkFileFilter = struct _GtkFileFilter;

namespace tovrel::main::shell {

// A glob that matches the extension in any letter case ("jpg" -> "*.[jJ][pP][gG]"): camera
// files are often named "IMG_0001.JPG". Glob characters of the extension match themselves.
std::string case_insensitive_glob(std::string_view extension);
// The file filter of a dialog filter; the caller owns it.
GtkFileFilter* make_file_filter(const DialogFilter& filter);

class WindowDialogs : public Dialogs {
 public:
  // `parent` is read on the main thread; it may answer null (no window).
  WindowDialogs(GMainContext* main_context, std::function<GtkWindow*()> parent);
  // Call both off the main thread (the answer comes from it); there they answer no.
  bool ask(const AskDialog& dialog) override;
  nlohmann::json open(const OpenDialog& dialog) override;

 private:
  GMainContext* context_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace tovrel::main::shell
