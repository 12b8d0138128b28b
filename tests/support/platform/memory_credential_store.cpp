/*
 * Keeps secrets in a map under service and account, and hands out entries that work on that map.
 * Each operation of the store or an entry first passes through begin, which counts it and may
 * return a set failure, and only then touches the secrets. The test's own access through secret
 * and set_secret goes around begin, so it is neither counted nor made to fail.
 */
#include "support/platform/memory_credential_store.hpp"

namespace tovrel::platform {

// Holds no secret itself, only the key, so entries opened for the same service and account see
// each other's writes. Its shared pointer keeps the store alive as long as the entry.
class MemoryCredentialEntry : public CredentialEntry {
 public:
  MemoryCredentialEntry(std::shared_ptr<MemoryCredentialStore> store, std::string service,
                        std::string account)
      : store_(std::move(store)), key_(std::move(service), std::move(account)) {}

  std::expected<std::string, CredentialError> read() override {
    // begin takes and releases the mutex itself, so it has to come before the lock below; calling
    // it with the lock held would deadlock.
    if (auto failure = store_->begin(MemoryCredentialStore::Op::Read)) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(store_->mutex_);
    const auto it = store_->secrets_.find(key_);
    if (it == store_->secrets_.end()) {
      return std::unexpected(CredentialError{CredentialFailure::NotFound, "no matching entry"});
    }
    return it->second;
  }

  std::expected<void, CredentialError> write(std::string_view secret) override {
    if (auto failure = store_->begin(MemoryCredentialStore::Op::Write)) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(store_->mutex_);
    store_->secrets_[key_] = std::string(secret);
    return {};
  }

  std::expected<void, CredentialError> remove() override {
    if (auto failure = store_->begin(MemoryCredentialStore::Op::Remove)) {
      return std::unexpected(*failure);
    }
    std::lock_guard lock(store_->mutex_);
    // erase returns the number of entries removed, so removing a secret twice gives NotFound the
    // second time.
    if (store_->secrets_.erase(key_) == 0) {
      return std::unexpected(CredentialError{CredentialFailure::NotFound, "no matching entry"});
    }
    return {};
  }

 private:
  std::shared_ptr<MemoryCredentialStore> store_;
  MemoryCredentialStore::Key key_;
};

std::expected<std::unique_ptr<CredentialEntry>, CredentialError> MemoryCredentialStore::open(
    std::string_view service, std::string_view account) {
  if (auto failure = begin(Op::Open)) return std::unexpected(*failure);
  // Opening does not look for a secret; a missing one shows only on read or remove.
  // shared_from_this needs the store to be owned by a shared_ptr and throws otherwise.
  return std::make_unique<MemoryCredentialEntry>(shared_from_this(), std::string(service),
                                                 std::string(account));
}

void MemoryCredentialStore::fail(Op op, CredentialError error) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(error);
}

void MemoryCredentialStore::clear_failure(Op op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

std::optional<std::string> MemoryCredentialStore::secret(std::string_view service,
                                                         std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = secrets_.find(Key(service, account));
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set_secret(std::string_view service, std::string_view account,
                                       std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  if (secret) {
    secrets_[Key(service, account)] = std::move(*secret);
  } else {
    // No value means the secret is removed; doing so when there is none is no error.
    secrets_.erase(Key(service, account));
  }
}

std::size_t MemoryCredentialStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<CredentialError> MemoryCredentialStore::begin(Op op) {
  std::lock_guard lock(mutex_);
  // Counted before the failure is looked up, so failed calls are included. The failure is copied
  // and stays set until clear_failure.
  ++calls_[op];
  const auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovrel::platform
