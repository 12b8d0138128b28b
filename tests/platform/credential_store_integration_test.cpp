// The Secret Service store on a machine without a session bus.
#include <gtest/gtest.h>

#include "modules/auth/token.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/machine_id.hpp"
#include "support/modules/token_cache.hpp"
#include "support/modules/token_file.hpp"
#include "support/platform/slots.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

TEST(SecretServiceStoreTest, NoSessionBusIsUnavailableAndTheTokenFallsBackToTheFile) {
  const auto dir = test::fresh_dir("nobus");
  // Points at a socket that does not exist in a fresh folder, so connecting fails even on a
  // machine that has a session bus.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-such-socket").string());
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").string());
  // A fixed id keeps the token file independent of the real machine.
  auto previous_id =
      set_machine_id_source([] { return std::expected<std::string, std::string>("machine-a"); });
  modules::auth::set_token_file_settle_delay(std::chrono::milliseconds(0));

  auto store = make_secret_service_store();
  auto entry = store->open("com.tovrel.desktop-uploader", "auth_token");
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error().kind, CredentialFailure::Unavailable);
  EXPECT_FALSE(entry.error().cause.empty());

  // The store that cannot reach a bus becomes the current one, which forces the token calls below
  // onto the file.
  auto previous_store = set_credential_store(store);
  modules::auth::reset_token_cache();
  EXPECT_TRUE(modules::auth::store_token("file-token").has_value());
  EXPECT_TRUE(
      std::filesystem::exists(dir / "data" / "com.tovrel.desktop-uploader" / ".tovrel_token.enc"));
  // Without this reset get_token could answer from memory, and the file would not be shown to be
  // readable.
  modules::auth::reset_token_cache();
  EXPECT_EQ(modules::auth::get_token(), "file-token");
  EXPECT_TRUE(modules::auth::delete_token().has_value());
  EXPECT_EQ(modules::auth::get_token(),
            std::unexpected(std::string("Arquivo de token não encontrado")));

  // The store, the id source and the delay are process-wide, so they are put back for the tests
  // that follow.
  set_credential_store(previous_store);
  set_machine_id_source(std::move(previous_id));
  modules::auth::set_token_file_settle_delay(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace tovrel::platform
