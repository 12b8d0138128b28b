// The token rows over the Secret Service store on a machine where no Secret Service runs: the
// token goes to the backup file, and logging out still works.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "modules/auth/token.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/machine_id.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"
#include "support/modules/token_cache.hpp"
#include "support/modules/token_file.hpp"
#include "support/platform/slots.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::interface {
namespace {

using nlohmann::json;

// Runs the token commands through the dispatcher with the Secret Service store installed but no
// bus to reach it, and follows one token through refusal, storing, reading back and deletion. The
// backup file's presence is checked along the way, and the cache is emptied wherever a read has to
// come from the file. The machine id, settle delay, store and cache are shared by the whole
// process, so they are replaced before the first call and put back at the end.
TEST(TokenCommands, WithoutASecretServiceTheBackupFileHoldsTheToken) {
  const auto dir = test::fresh_dir("nostore");
  // The address names a socket that does not exist, so connecting to the session bus fails even on
  // a machine with a running keyring.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-socket").string());
  // Moves the data folder below the test's own directory; the path in file depends on it.
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
  auto previous_id = platform::set_machine_id_source(
      [] { return std::expected<std::string, std::string>("machine-a"); });
  modules::auth::set_token_file_settle_delay(std::chrono::milliseconds(0));
  auto previous_store = platform::set_credential_store(platform::make_secret_service_store());
  modules::auth::reset_token_cache();
  const auto file = dir / "data" / "com.tovrel.desktop-uploader" / ".tovrel_token.enc";

  ipc::CommandTable table;
  register_token_commands(table);
  test::IpcHarness ipc(std::move(table));
  const test::LogCapture logs;

  auto r = ipc.call("get_token");
  EXPECT_EQ(r->value, json("Arquivo de token não encontrado"));
  // Blanks alone count as no token, and the refusal comes before anything is written.
  r = ipc.call("store_token", {{"token", "  "}});
  EXPECT_EQ(r->value, json("Token vazio após normalização"));
  EXPECT_FALSE(std::filesystem::exists(file));

  // The "Bearer " prefix and the surrounding quotes are stripped, so get_token later answers
  // s3cr3t-token.
  r = ipc.call("store_token", {{"token", "Bearer \"s3cr3t-token\""}});
  ASSERT_TRUE(r->ok) << r->text;
  EXPECT_EQ(r->text, "null");
  EXPECT_TRUE(std::filesystem::exists(file));
  // Without this reset the next read could be answered from memory and would prove nothing about
  // the file.
  modules::auth::reset_token_cache();
  r = ipc.call("get_token");
  EXPECT_EQ(r->value, json("s3cr3t-token"));

  r = ipc.call("delete_token");
  EXPECT_EQ(r->text, "null") << "no store at all counts as cleared";
  EXPECT_FALSE(std::filesystem::exists(file));
  r = ipc.call("get_token");
  EXPECT_EQ(r->value, json("Arquivo de token não encontrado"));

  // Covers everything logged since the capture was opened, in messages and in field values, so the
  // token must not show up on any of the paths above.
  for (const auto& event : logs->events()) {
    EXPECT_EQ(event.message.find("s3cr3t"), std::string::npos) << event.message;
    for (const auto& field : event.fields) {
      EXPECT_EQ(telemetry::value_text(field.value).find("s3cr3t"), std::string::npos) << field.name;
    }
  }

  platform::set_credential_store(previous_store);
  platform::set_machine_id_source(std::move(previous_id));
  modules::auth::set_token_file_settle_delay(std::chrono::milliseconds(50));
  modules::auth::reset_token_cache();
}

}  // namespace
}  // namespace tovrel::interface
