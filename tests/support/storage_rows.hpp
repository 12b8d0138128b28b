#pragma once
// The storage rows of the command table behind a harness, for the storage command tests.
#include "interface/ipc/commands.hpp"
#include "support/ipc.hpp"

namespace tovrel::test {

inline interface::ipc::CommandTable storage_rows() {
  interface::ipc::CommandTable table;
  interface::register_storage_commands(table);
  return table;
}

}  // namespace tovrel::test
