// The token rows against a real gnome-keyring (run by tests/support/keyring-session): the
// keyring holds the token and no backup file is written or kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "modules/auth/token.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "support/ipc.hpp"
#include "support/modules/token_cache.hpp"

namespace tovrel::interface {
namespace {

using nlohmann::json;

TEST(TokenCommandsKeyring, StoreGetAndDeleteThroughTheKeyring) {
  if (std::getenv("TOVREL_KEYRING_SESSION") == nullptr) {
    GTEST_SKIP() << "no keyring session (dbus-run-session or gnome-keyring-daemon missing)";
  }
  modules::auth::reset_token_cache();
  const auto file = platform::app_data_dir() / ".tovrel_token.enc";
  ipc::CommandTable table;
  register_token_commands(table);
  test::IpcHarness ipc(std::move(table));

  // A backup left by an earlier fallback goes once the keyring takes the token.
  ASSERT_TRUE(modules::auth::store_token_file("old-token").has_value());
  ASSERT_TRUE(std::filesystem::exists(file));
  auto r = ipc.call("store_token", {{"token", "Bearer keyring-token"}});
  ASSERT_TRUE(r->ok) << r->text;
  EXPECT_FALSE(std::filesystem::exists(file));

  modules::auth::reset_token_cache();
  r = ipc.call("get_token");
  EXPECT_EQ(r->value, json("keyring-token")) << "read back from the keyring, not the cache";

  r = ipc.call("delete_token");
  EXPECT_EQ(r->text, "null");
  auto entry =
      platform::make_secret_service_store()->open("com.tovrel.desktop-uploader", "auth_token");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)->read().error().kind, platform::CredentialFailure::NotFound);
  r = ipc.call("delete_token");
  EXPECT_EQ(r->text, "null") << "nothing left to delete still succeeds";
  r = ipc.call("get_token");
  EXPECT_EQ(r->value, json("Arquivo de token não encontrado"));
}

}  // namespace
}  // namespace tovrel::interface
