// The Secret Service store against a real gnome-keyring (run by tests/support/keyring-session).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "modules/auth/token.hpp"
#include "modules/auth/token_storage.hpp"
#include "platform/credential_store.hpp"
#include "platform/paths.hpp"
#include "support/modules/token_cache.hpp"

namespace tovrel::platform {
namespace {

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without the variable no real keyring is
    // touched.
    if (std::getenv("TOVREL_KEYRING_SESSION") == nullptr) {
      GTEST_SKIP() << "no keyring session (dbus-run-session or gnome-keyring-daemon missing)";
    }
  }
};

TEST_F(KeyringTest, EntryLifecycle) {
  auto store = make_secret_service_store();
  auto entry = store->open("tovrel.test", "lifecycle");
  ASSERT_TRUE(entry.has_value()) << entry.error().cause;
  // Opening succeeds for an entry that holds no secret yet; the absence only shows on read or
  // remove.
  EXPECT_EQ((*entry)->read().error().kind, CredentialFailure::NotFound);
  EXPECT_EQ((*entry)->remove().error().kind, CredentialFailure::NotFound);

  ASSERT_TRUE((*entry)->write("first").has_value());
  EXPECT_EQ((*entry)->read(), "first");
  // The two bytes are "é" in UTF-8, so this also shows that text beyond ASCII survives the round
  // trip.
  ASSERT_TRUE((*entry)->write("second \xC3\xA9").has_value());
  EXPECT_EQ((*entry)->read(), "second \xC3\xA9") << "the secret is replaced, not duplicated";

  // Same service, other account: the secret written above must not be found under it.
  auto other = store->open("tovrel.test", "someone-else");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->read().error().kind, CredentialFailure::NotFound);

  ASSERT_TRUE((*entry)->remove().has_value());
  EXPECT_EQ((*entry)->read().error().kind, CredentialFailure::NotFound);
}

TEST_F(KeyringTest, TokenLivesInTheKeyringWithoutAFile) {
  modules::auth::reset_token_cache();
  const auto file = platform::app_data_dir() / ".tovrel_token.enc";
  // The outer spaces and the "Bearer " prefix are removed on the way in; the read below gives the
  // bare token.
  ASSERT_TRUE(modules::auth::store_token(" Bearer keyring-token ").has_value());
  EXPECT_FALSE(std::filesystem::exists(file)) << "no backup file while the keyring takes it";

  modules::auth::reset_token_cache();
  EXPECT_EQ(modules::auth::get_token(), "keyring-token");

  ASSERT_TRUE(modules::auth::delete_token().has_value());
  // Asks the keyring directly through a new store, so a cached token cannot hide a secret left
  // behind.
  auto entry = make_secret_service_store()->open("com.tovrel.desktop-uploader", "auth_token");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)->read().error().kind, CredentialFailure::NotFound);
  // The entry alone would answer NotFound here, as the lifecycle test shows; delete_token turns
  // that into success.
  EXPECT_TRUE(modules::auth::delete_token().has_value()) << "nothing left to delete still succeeds";
}

}  // namespace
}  // namespace tovrel::platform
