#pragma once
// A credential store for tests: secrets kept in this process only, each operation failing on
// demand, every call counted.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"

namespace tovrel::platform {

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

}  // namespace tovrel::platform
