// SIGINT and SIGTERM through the real program: it says so once, closes the open upload session,
// leaves the upload in flight to the next start's recovery and exits 0 within the limit.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "fake-service/fake_service.hpp"
#include "main/termination.hpp"
#include "support/eventually.hpp"
#include "support/program_bridge.hpp"
#include "support/sanitizer.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kToken = "4101|clean-end-token";

// One integer answered by `sql` on the program's user database; -1 when it cannot be read.
long long count(const fs::path& data, const std::string& sql) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().filename() != std::string(database::DB_FILE_NAME)) continue;
    sqlite3* db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
          sqlite3_step(stmt) == SQLITE_ROW) {
        value = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
  }
  return -1;
}

// Ends within the limit with status 0 and the one line naming the signal; the time it took.
std::chrono::milliseconds expect_clean_end(test::BridgeProgram& program, int signal,
                                           const char* name) {
  const auto sent = std::chrono::steady_clock::now();
  program.process().signal(signal);
  EXPECT_EQ(program.process().wait_exit(kCleanEndLimit + 2s), 0) << program.process().output();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  const auto out = program.process().output();
  const auto line = fmt::format("[Main] - {} recebido: encerrando", name);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  return took;
}

TEST(CleanEnd, SigtermWithAnUploadInFlightClosesTheSessionAndLeavesTheRowToRecovery) {
  const auto dir = test::fresh_dir("clean-end-busy");
  fake::FakeService fake;
  fake.add_user({.id = 4101, .nome = "Fotógrafa", .email = "fim@estudio.com.br", .token = kToken});
  const auto album = fake.add_target({.title = "Casamento", .owner = 4101});
  // Every object transfer waits: the uploads stay in flight while the program is signalled.
  fake.add_fault(fake::Fault("PUT /storage/*").gate("held").always());
  fake.start();
  const auto photos = dir / "photos";
  fs::create_directories(photos);
  for (int i = 0; i < 3; ++i) std::ofstream(photos / fmt::format("IMG_{}.jpg", i)) << "photo " << i;

  auto program = test::BridgeProgram::start(TOVREL_PROGRAM_BIN, dir / "program", fake.api_url());
  ASSERT_TRUE(program);
  for (const auto& [cmd, args] :
       std::vector<std::pair<std::string, json>>{{"store_token", {{"token", kToken}}},
                                                 {"init_user_database",
                                                  {{"userId", "4101"},
                                                   {"userName", "Fotógrafa"},
                                                   {"userEmail", "fim@estudio.com.br"}}}}) {
    ASSERT_EQ(program->ipc(cmd, args).value("ok", false), true) << cmd;
  }
  program->answer_dialog("folder", photos.string());
  const json target = {{"targetId", album.id},
                       {"targetType", "album"},
                       {"targetName", "Casamento"},
                       {"includeSubdirs", true}};
  json start = target;
  start["folderPath"] = photos.string();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"select_monitoring_folder", target},
           {"start_monitor", start},
           {"update_monitor_status",
            {{"id", "album:" + album.id}, {"status", "active"}, {"lastError", nullptr}}}}) {
    ASSERT_EQ(program->ipc(cmd, args).value("ok", false), true) << cmd;
  }
  const auto data = dir / "program" / "data";
  ASSERT_TRUE(
      test::eventually([&] { return !fake.requests_matching("PUT /storage/*").empty(); }, 60s))
      << program->process().output();
  ASSERT_TRUE(test::eventually(
      [&] {
        return count(data, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL") == 1;
      },
      30s));

  EXPECT_LT(expect_clean_end(*program, SIGTERM, "SIGTERM"), kCleanEndLimit);
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NOT NULL"), 1);
  EXPECT_GE(count(data, "SELECT COUNT(*) FROM uploads WHERE status = 'uploading'"), 1);
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM uploads WHERE status = 'done'"), 0);
}

// Before a sign-in the upload pool waits for a database; the end must not wait for it.
TEST(CleanEnd, SigintBeforeAnySignInEndsAtOnceWithStatusZero) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test::fresh_dir(std::string("clean-end-idle-") + c.name);
    fake::FakeService fake;
    fake.start();
    auto program = test::BridgeProgram::start(TOVREL_PROGRAM_BIN, dir, fake.api_url());
    ASSERT_TRUE(program);
    // The upload actors run (and the pool waits for a database) before the signal comes.
    ASSERT_TRUE(test::eventually(
        [&] {
          return program->process().output().find("[Queue] Iniciando queue actor") !=
                 std::string::npos;
        },
        30s))
        << program->process().output();
    // The pool's old wait took 3 s; the bound leaves room for a loaded machine's scheduling,
    // and more for a program built with a sanitizer, still short of that wait.
    EXPECT_LT(expect_clean_end(*program, c.signal, c.name), test::kSanitized ? 2500ms : 1500ms);
  }
}

// The console's narrower filter: no INFO line there, the bridge's address still printed.
TEST(CleanEnd, AConsoleKeptToWarningsStillPrintsTheAddress) {
  const auto dir = test::fresh_dir("console-filter");
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto env = test::program_env(dir, "http://127.0.0.1:9/api");
  env["TOVREL_CONSOLE_LOG"] = "warn";
  test::ChildProcess program(TOVREL_PROGRAM_BIN, {}, env, dir / "program.log");
  ASSERT_TRUE(test::eventually(
      [&] { return program.output().find("http://127.0.0.1:") != std::string::npos; }, 30s))
      << program.output();
  program.signal(SIGTERM);
  ASSERT_EQ(program.wait_exit(kCleanEndLimit + 2s), 0) << program.output();
  EXPECT_EQ(program.output().find("INFO"), std::string::npos) << program.output();
}

}  // namespace
}  // namespace tovrel::main
