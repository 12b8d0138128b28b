#pragma once
// The shell's own plug-in calls, the few the interface makes ("plugin:event|listen" and
// "|unlisten", "plugin:dialog|ask" and "|open", "plugin:opener|open_path"), as a command table
// of their own: read by the same argument reader, answered by the same responder as the
// program's commands. Every other "plugin:" name is refused with the shell's not-allowed text.
// The dialogs and the opener are whatever the running shell provides.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/command_table.hpp"

namespace tovrel::main::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// True for a name of the shell's plug-in calls (they never reach the program's dispatcher).
bool is_plugin_call(std::string_view command);

// "<command> not allowed by ACL"
std::string plugin_refusal_text(std::string_view command);

// The confirmation dialog: yes or no.
struct AskDialog {
  std::string message;
  std::optional<std::string> title;
  std::optional<std::string> kind;  // "info", "warning", "error"
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  nlohmann::ordered_json to_json() const;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  static std::expected<DialogFilter, std::string> from_json(const nlohmann::json& value);
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};

// The file or folder picker.
struct OpenDialog {
  std::optional<std::string> title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
  std::vector<DialogFilter> filters;
  static std::expected<OpenDialog, std::string> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// The dialogs of the running shell. Both wait for the user's answer without a limit.
class Dialogs {
 public:
  virtual ~Dialogs();
  virtual bool ask(const AskDialog& dialog) = 0;
  // A path, a list of paths (multiple) or null when cancelled.
  virtual nlohmann::json open(const OpenDialog& dialog) = 0;
};

struct PluginDeps {
  std::shared_ptr<Dialogs> dialogs;
  // Opens an existing folder in the file manager; the opener's refusal text otherwise.
  std::function<std::expected<void, std::string>(std::string_view path)> open_directory;
};

// The rows of the plug-in calls. Dialog rows wait for the user, so every row is asynchronous.
interface::ipc::CommandTable build_plugin_table(PluginDeps deps);

}  // namespace tovrel::main::shell
