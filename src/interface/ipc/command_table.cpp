/*
 * Keeps rows in a vector in registration order and finds them by exact name through a hash index
 * holding each row's position.
 */
#include "interface/ipc/command_table.hpp"

#include "telemetry/log.hpp"

namespace tovrel::interface::ipc {

void CommandTable::add_raw(std::string name, RunMode mode, std::vector<ArgSpec> args,
                           std::function<void(Invocation&)> run) {
  insert(Command{std::move(name), mode, std::move(args), std::move(run)});
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

void CommandTable::insert(Command command) {
  if (find(command.name) != nullptr) {
    telemetry::error("interface::ipc", "[IPC] comando registrado duas vezes; a primeira linha vale",
                     {{"command", command.name}});
    return;
  }
  // The size before the push is the slot the row lands in (0 for the first), so this must come
  // before push_back, which also moves the name away.
  index_.emplace(command.name, commands_.size());
  commands_.push_back(std::move(command));
}

}  // namespace tovrel::interface::ipc
