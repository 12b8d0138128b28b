// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one):
// the signed-in user's token, kept by the token store.
#include <string>

#include "interface/ipc/commands.hpp"
#include "modules/auth/token.hpp"

namespace tovrel::interface {

void register_token_commands(ipc::CommandTable& table) {
  using ipc::RunMode;
  table.add("delete_token", RunMode::Sync, [] { return modules::auth::delete_token(); });
  table.add("get_token", RunMode::Sync, [] { return modules::auth::get_token(); });
  table.add("store_token", RunMode::Sync, {"token"},
            [](std::string token) { return modules::auth::store_token(token); });
}

}  // namespace tovrel::interface
