/*
 * Offers a test base whose helpers send sync commands through an IPC harness holding only those
 * commands. Derived fixtures use the database members inherited from RepoTest to prepare and
 * inspect rows.
 */
#pragma once
// The sync commands through the real dispatcher over a real user database.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/repositories/repo_test.hpp"
#include "interface/ipc/commands.hpp"
#include "support/ipc.hpp"

namespace tovrel::test {

inline interface::ipc::CommandTable sync_table() {
  interface::ipc::CommandTable table;
  interface::register_sync_commands(table);
  return table;
}

class SyncCommandsTest : public RepoTest {
 protected:
  using json = nlohmann::json;

  IpcReply call(std::string_view command, json args = json::object()) {
    return ipc.answered(command, std::move(args));
  }
  json ok(std::string_view command, json args = json::object()) {
    return ipc.ok(command, std::move(args));
  }
  json failed(std::string_view command, json args = json::object()) {
    return ipc.failed(command, std::move(args));
  }

  // Googletest builds a new fixture object for each test, so no harness is shared between tests.
  IpcHarness ipc{sync_table()};
};

}  // namespace tovrel::test
