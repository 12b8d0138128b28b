#pragma once
// The monitoring commands through the real dispatcher over a real user database, with seeding
// helpers for targets, files, monitoring files and uploads. The actor system is a registry cell
// of the test's own (empty unless a test fills it).
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "database/repositories/repo_test.hpp"
#include "interface/monitoring/commands.hpp"
#include "support/ipc.hpp"

namespace tovrel::test {

class MonitoringCommandsTest : public RepoTest {
 protected:
  using json = nlohmann::json;

  static interface::ipc::CommandTable table(interface::monitoring::MonitoringCommandSettings s) {
    interface::ipc::CommandTable t;
    interface::monitoring::add_monitoring_commands(t, std::move(s));
    return t;
  }

  IpcReply call(std::string_view command, json args = json::object()) {
    return ipc.answered(command, std::move(args));
  }
  json ok(std::string_view command, json args = json::object()) {
    return ipc.ok(command, std::move(args));
  }
  // The answer of a call that must succeed, with its keys in the order they were written.
  nlohmann::ordered_json ok_ordered(std::string_view command, json args = json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return nlohmann::ordered_json::parse(reply.text, nullptr, false);
  }
  json failed(std::string_view command, json args = json::object()) {
    return ipc.failed(command, std::move(args));
  }

  void target(const std::string& id, const std::string& name = "Álbum",
              const std::string& type = "album") {
    exec("INSERT INTO targets (id, type, name) VALUES (?1, ?2, ?3)", {id, type, name});
  }

  // A files row; directory and name come from the path.
  std::int64_t file(const std::string& path, std::int64_t size = 100,
                    std::optional<std::string> checksum = std::nullopt,
                    std::optional<std::string> media_type = std::string("photo")) {
    const std::filesystem::path p(path);
    auto conn = db->conn();
    auto done = conn->execute(
        "INSERT INTO files (directory_path, file_name, full_path, file_size, file_extension, "
        "media_type, checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {p.parent_path().string(), p.filename().string(), path, size,
         p.extension().string().empty()
             ? std::optional<std::string>()
             : std::optional<std::string>(p.extension().string().substr(1)),
         media_type, checksum});
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text());
    return conn->last_insert_rowid();
  }

  void monitoring_file(std::int64_t file_id, const std::string& target_id,
                       const std::string& status = "valid",
                       const std::string& created_at = "2024-01-01 00:00:00",
                       std::optional<std::int64_t> monitoring_id = std::nullopt) {
    exec(
        "INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, subfolder, "
        "status, created_at) VALUES (?1, ?2, ?3, '/root', 'sub', ?4, ?5)",
        {file_id, target_id, monitoring_id, status, created_at});
  }

  struct Upload {
    std::string id;
    std::string target_id;
    std::string status = "pending";
    std::string file_name = "x.jpg";
    std::optional<std::int64_t> file_id{};
    std::int64_t file_size = 10;
    std::string media_type = "photo";
    std::string created_at = "2024-01-01 00:00:00";
    std::optional<std::int64_t> monitoring_id{};
  };
  void upload(const Upload& u) {
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
        "media_type, monitoring_id, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, '/queue/' || ?4, ?5, ?6, ?7, ?8, ?9)",
        {u.id, u.target_id, u.file_id, u.file_name, u.file_size, u.media_type, u.monitoring_id,
         u.status, u.created_at});
  }

  std::int64_t monitoring(const std::string& target_id, const std::string& root = "/photos",
                          const std::string& status = "active") {
    auto conn = db->conn();
    auto done =
        conn->execute("INSERT INTO monitorings (target_id, root_path, status) VALUES (?1, ?2, ?3)",
                      {target_id, root, status});
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text());
    return conn->last_insert_rowid();
  }

  // Column 0 of the first row as text, whatever its type ("NULL" for null, "<no row>").
  std::string column(std::string_view sql, const database::Params& params = {}) {
    auto conn = db->conn();
    auto value = conn->query_optional<std::string>(
        sql, params, [](const database::Row& r) -> std::expected<std::string, database::SqlError> {
          switch (r.type(0)) {
            case database::ColumnType::Null: return std::string("NULL");
            case database::ColumnType::Integer: return std::to_string(*r.get<std::int64_t>(0));
            case database::ColumnType::Real: return std::to_string(*r.get<double>(0));
            default: return r.get<std::string>(0);
          }
        });
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text()) << "\n" << sql;
    return value && *value ? **value : std::string("<no row>");
  }

  // A statement run with foreign keys off, for rows whose parent is missing.
  void exec_without_foreign_keys(std::string_view sql, const database::Params& params = {}) {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch("PRAGMA foreign_keys=OFF").has_value());
    auto done = conn->execute(sql, params);
    ASSERT_TRUE(conn->execute_batch("PRAGMA foreign_keys=ON").has_value());
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // Stands for the process's actor system; empty unless a test starts one on it.
  actors::RegistryCell registry;
  IpcHarness ipc{table({.registry = &registry})};
};

}  // namespace tovrel::test
