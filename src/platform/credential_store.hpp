#pragma once
// A small secret store keyed by (service, account): the Secret Service of the desktop session
// through libsecret. One process-wide slot names the store in use; it holds the Secret Service
// unless the tests' support put another there (tests/support/platform/slots.hpp).
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/guarded.hpp"

namespace tovrel::platform {

enum class CredentialFailure {
  Unavailable,  // no store to talk to (no session bus, no Secret Service)
  NotFound,     // no entry of that service and account
  Refused,      // the store answered and did not do it (locked, denied, ...)
};

struct CredentialError {
  CredentialFailure kind = CredentialFailure::Refused;
  std::string cause;  // for the log; never shown to the user
};

// One entry of the store, named by its service and account.
class CredentialEntry {
 public:
  virtual ~CredentialEntry();
  virtual std::expected<std::string, CredentialError> read() = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> write(std::string_view secret) = 0;
  virtual std::expected<void, CredentialError> remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore();
  virtual std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) = 0;
};

// The Secret Service of the session bus (libsecret). Opening fails as Unavailable when the bus
// or the service cannot be reached.
std::shared_ptr<CredentialStore> make_secret_service_store();

// The store in use by the process.
std::shared_ptr<CredentialStore> credential_store();

namespace detail {
// The slot credential_store() reads (empty until the first call fills in the Secret Service).
shared::Guarded<std::shared_ptr<CredentialStore>>& credential_store_slot();
}  // namespace detail

}  // namespace tovrel::platform
