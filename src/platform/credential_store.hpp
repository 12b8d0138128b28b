#pragma once
// A small secret store keyed by (service, account): the Secret Service of the desktop session
// through libsecret, or an in-memory store for tests. One process-wide slot names the store in
// use; it holds the Secret Service unless something installed another.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// Secrets kept in this process only. Each operation can be made to fail on demand.
class MemoryCredentialStore : public CredentialStore,
                              public std::enable_shared_from_this<MemoryCredentialStore> {
 public:
  enum class Op { Open, Read, Write, Remove };

  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) override;

  // Until cleared, every call of `op` fails with `error` and changes nothing.
  void fail(Op op, CredentialError error);
  void clear_failure(Op op);

  std::optional<std::string> secret(std::string_view service, std::string_view account) const;
  void set_secret(std::string_view service, std::string_view account,
                  std::optional<std::string> secret);
  // Calls of `op` so far, failed ones included.
  std::size_t calls(Op op) const;

 private:
  friend class MemoryCredentialEntry;
  using Key = std::pair<std::string, std::string>;

  // Counts the call; the failure set for `op`, if any.
  std::optional<CredentialError> begin(Op op);

  mutable std::mutex mutex_;
  std::map<Key, std::string> secrets_;
  std::map<Op, CredentialError> failures_;
  std::map<Op, std::size_t> calls_;
};

// The store in use by the process.
std::shared_ptr<CredentialStore> credential_store();
// Puts `store` in the slot (the Secret Service again when null); answers the previous one.
std::shared_ptr<CredentialStore> set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace tovrel::platform
