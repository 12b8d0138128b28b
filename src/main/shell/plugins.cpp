/*
 * Defines the plug-in calls the shell answers itself, along with the JSON forms of the dialog
 * requests they carry. build_plugin_table binds each command name to a handler, which forwards to
 * the Dialogs object or the folder opener given in PluginDeps. The from_json readers return the
 * first problem as an error text, and no dialog is opened for options they refuse.
 */
#include "main/shell/plugins.hpp"

#include <atomic>

#include <fmt/format.h>

#include "shared/json.hpp"
#include "shared/text.hpp"

namespace tovrel::main::shell {

namespace ipc = interface::ipc;

// Only the prefix is tested, so an unknown "plugin:" name also goes to the plug-in table and is
// refused there instead of falling through to the program's commands.
bool is_plugin_call(std::string_view command) { return command.starts_with(kPluginPrefix); }

std::string plugin_refusal_text(std::string_view command) {
  return fmt::format("{} not allowed by ACL", shared::cut_echo(command));
}

// Defined here, outside the class, so that the class's vtable has one home.
Dialogs::~Dialogs() = default;

// Every key is written, including those of options that are not set, so a reader finds the same
// five keys each time.
nlohmann::ordered_json AskDialog::to_json() const {
  return {{"message", message},
          {"title", shared::nullable(title)},
          {"kind", shared::nullable(kind)},
          {"okLabel", shared::nullable(ok_label)},
          {"cancelLabel", shared::nullable(cancel_label)}};
}

// `name` is read before `extensions`; when both are bad, the error is about `name`.
std::expected<DialogFilter, std::string> DialogFilter::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct DialogFilter");
  if (!reader) return std::unexpected(reader.error());
  DialogFilter filter;
  auto name = reader->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto extensions = reader->required<std::vector<std::string>>("extensions");
  if (!extensions) return std::unexpected(extensions.error());
  filter.name = std::move(*name);
  filter.extensions = std::move(*extensions);
  return filter;
}

// Fields are read in a fixed order and the first failure ends the reading, so one error is
// reported even if several fields are wrong. Values move into `dialog` only after their checks.
std::expected<OpenDialog, std::string> OpenDialog::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct OpenDialogOptions");
  if (!reader) return std::unexpected(reader.error());
  OpenDialog dialog;
  auto title = reader->optional<std::string>("title");
  if (!title) return std::unexpected(title.error());
  auto multiple = reader->optional<bool>("multiple");
  if (!multiple) return std::unexpected(multiple.error());
  auto directory = reader->optional<bool>("directory");
  if (!directory) return std::unexpected(directory.error());
  auto default_path = reader->optional<std::string>("defaultPath");
  if (!default_path) return std::unexpected(default_path.error());
  // A missing `filters` and a null one mean the same: the list stays empty.
  if (const auto* filters = reader->contains("filters") ? &reader->object().at("filters") : nullptr;
      filters != nullptr && !filters->is_null()) {
    if (!filters->is_array()) {
      return std::unexpected(shared::json_detail::invalid_type(*filters, "a sequence") +
                             " for field `filters`");
    }
    for (const auto& item : *filters) {
      // One bad filter refuses the whole request, and its error gains the name of the outer field.
      auto filter = DialogFilter::from_json(item);
      if (!filter) return std::unexpected(filter.error() + " for field `filters`");
      dialog.filters.push_back(std::move(*filter));
    }
  }
  dialog.title = std::move(*title);
  // A flag left out counts as false, which makes a single-file picker the default.
  dialog.multiple = multiple->value_or(false);
  dialog.directory = directory->value_or(false);
  dialog.default_path = std::move(*default_path);
  return dialog;
}

// Uses the key names from_json reads. `filters` is written as an array even when empty, never as
// null.
nlohmann::ordered_json OpenDialog::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : filters) list.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"title", shared::nullable(title)},
          {"multiple", multiple},
          {"directory", directory},
          {"defaultPath", shared::nullable(default_path)},
          {"filters", std::move(list)}};
}

ipc::CommandTable build_plugin_table(PluginDeps deps) {
  ipc::CommandTable table;
  // The interface keeps its own listeners by id; every event goes to every page.
  auto next_id = std::make_shared<std::atomic<std::uint32_t>>(0);
  table.add("plugin:event|listen", ipc::RunMode::Async, {"event"},
            [next_id](std::string /*event*/) -> std::uint32_t { return ++*next_id; });
  // Listening records nothing in the shell, so there is nothing to undo; the arguments are
  // declared but not used.
  table.add("plugin:event|unlisten", ipc::RunMode::Async, {"event", "eventId"},
            [](std::string /*event*/, std::uint32_t /*event_id*/) {});

  // Each dialog handler holds its own shared pointer, which keeps the dialogs alive as long as the
  // table. It is used without a check, so deps.dialogs must be set.
  auto dialogs = deps.dialogs;
  // The argument names stand in the same order as the handler's parameters; change both together.
  table.add("plugin:dialog|ask", ipc::RunMode::Async,
            {"message", "title", "kind", "okLabel", "cancelLabel"},
            [dialogs](std::string message, std::optional<std::string> title,
                      std::optional<std::string> kind, std::optional<std::string> ok_label,
                      std::optional<std::string> cancel_label) {
              return dialogs->ask(AskDialog{std::move(message), std::move(title), std::move(kind),
                                            std::move(ok_label), std::move(cancel_label)});
            });
  // Without options the picker opens with the defaults: one file, no title, no filters.
  table.add("plugin:dialog|open", ipc::RunMode::Async, {"options"},
            [dialogs](std::optional<OpenDialog> options) {
              return dialogs->open(options.value_or(OpenDialog{}));
            });

  // The opener gets a view into `path`, which lives only for this call, so it must not keep it.
  table.add("plugin:opener|open_path", ipc::RunMode::Async, {"path"},
            [open = std::move(deps.open_directory)](
                std::string path) -> std::expected<void, std::string> { return open(path); });
  return table;
}

}  // namespace tovrel::main::shell
