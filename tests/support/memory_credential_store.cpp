// Linked into every test executable but the keyring one: the process starts with an empty
// in-memory credential store instead of the Secret Service.
#include <memory>

#include "platform/credential_store.hpp"
#include "support/platform/memory_credential_store.hpp"
#include "support/platform/slots.hpp"

namespace {

const bool kInstalled = [] {
  tovrel::platform::set_credential_store(
      std::make_shared<tovrel::platform::MemoryCredentialStore>());
  return true;
}();

}  // namespace
