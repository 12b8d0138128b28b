#pragma once
// The signed-in user's token for tests: a fresh in-memory credential store in the process-wide
// slot holding the token, and an empty token cache, both put back at the end of the scope.
// Nothing touches the token file, so tests that only need a token need no data folder; tests
// that read past the store (no token, logout) should point XDG_DATA_HOME at a fresh_dir first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/auth/token.hpp"
#include "platform/credential_store.hpp"
#include "shared/version.hpp"
#include "support/modules/token_cache.hpp"
#include "support/platform/memory_credential_store.hpp"
#include "support/platform/slots.hpp"

namespace tovrel::test {

class ScopedToken {
 public:
  // No token: the store starts empty.
  explicit ScopedToken(std::optional<std::string> token = "test-token")
      : store_(std::make_shared<platform::MemoryCredentialStore>()),
        previous_(platform::set_credential_store(store_)) {
    if (token) {
      store_->set_secret(shared::kBundleIdentifier, modules::auth::kCredentialAccount, *token);
    }
    modules::auth::reset_token_cache();
  }
  ~ScopedToken() {
    modules::auth::reset_token_cache();
    platform::set_credential_store(previous_);
  }
  ScopedToken(const ScopedToken&) = delete;
  ScopedToken& operator=(const ScopedToken&) = delete;

  platform::MemoryCredentialStore& store() const { return *store_; }
  // Replaces the stored token (none removes it) and empties the cache.
  void set(std::optional<std::string> token) const {
    store_->set_secret(shared::kBundleIdentifier, modules::auth::kCredentialAccount,
                       std::move(token));
    modules::auth::reset_token_cache();
  }
  std::optional<std::string> stored() const {
    return store_->secret(shared::kBundleIdentifier, modules::auth::kCredentialAccount);
  }

 private:
  std::shared_ptr<platform::MemoryCredentialStore> store_;
  std::shared_ptr<platform::CredentialStore> previous_;
};

}  // namespace tovrel::test
