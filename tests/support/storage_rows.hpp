#pragma once
// The storage rows of the command table behind a harness, for the storage command tests.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "support/ipc.hpp"
#include "support/user_db.hpp"

namespace tovrel::test {

inline interface::ipc::CommandTable storage_rows() {
  interface::ipc::CommandTable table;
  interface::register_storage_commands(table);
  return table;
}

// Fixture: a user database and the storage rows. Successful answers are parsed in their key
// order, so that a record's field order can be checked.
class StorageRowsTest : public UserDbTest {
 protected:
  IpcReply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto r = ipc.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    return r ? *r : IpcReply{};
  }
  // The answer of a call that must succeed.
  nlohmann::ordered_json value(const std::string& command,
                               nlohmann::json args = nlohmann::json::object()) {
    const auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.text;
    return r.text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(r.text);
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db->conn()->execute_batch(sql)) << sql; }

  IpcHarness ipc{storage_rows()};
};

}  // namespace tovrel::test
