/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls.
 * credential_store() hands out the store held in the process-wide slot, filling an empty slot
 * first; open() checks that the service can be reached and returns an entry bound to one service
 * and account. The entry's read, write and remove each make their own call with the same schema
 * and the same two attributes, so what write stores the other two find. Failures come back as a
 * CredentialError, whose kind is_unreachable decides when GLib reported the error.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <cstring>

#include "shared/guarded.hpp"
#include "shared/version.hpp"

namespace tovrel::platform {

CredentialEntry::~CredentialEntry() = default;
CredentialStore::~CredentialStore() = default;

namespace {

// ---- Secret Service ----

// Items are matched by the two attributes alone, whatever schema name stored them.
const SecretSchema* entry_schema() {
  // Built once and kept static, since callers receive only its address. Zeroing first leaves the
  // unused attribute slots with a null name, which ends the attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = shared::kBundleIdentifier;
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Frees the GError on every return path, so its text must be copied out before the holder leaves
// scope, as from_gerror does.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
};

// Errors that mean no store could be reached, as opposed to a store that said no.
bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  // A GError code has meaning only within its domain, so the domain is checked before the switch;
  // errors of other domains, libsecret's own among them, count as refused.
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID: return true;
    default: return false;
  }
}

// The message is copied, so the result outlives e, which must not be null.
CredentialError from_gerror(const GError* e) {
  return {is_unreachable(e) ? CredentialFailure::Unavailable : CredentialFailure::Refused,
          e->message != nullptr ? e->message : "unknown error"};
}

class SecretServiceEntry : public CredentialEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::string, CredentialError> read() override {
    ErrorHolder err;
    // The attributes are variadic name and value pairs ended by a null; the cast makes it a
    // pointer, because a bare NULL may be passed as an integer.
    gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &err.error, "service",
                                                service_.c_str(), "account", account_.c_str(),
                                                static_cast<const char*>(nullptr));
    if (err.error != nullptr) return std::unexpected(from_gerror(err.error));
    // Null without an error is how libsecret says that nothing matched.
    if (secret == nullptr) {
      return std::unexpected(CredentialError{CredentialFailure::NotFound, "no matching entry"});
    }
    std::string out(secret);
    // The buffer belongs to libsecret's allocator and needs its matching free, which also wipes
    // the secret.
    secret_password_free(secret);
    return out;
  }

  std::expected<void, CredentialError> write(std::string_view secret) override {
    // libsecret wants a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string value(secret);
    const std::string label = service_ + " (" + account_ + ")";
    ErrorHolder err;
    const gboolean stored =
        secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.c_str(), nullptr, &err.error, "service", service_.c_str(),
                                   "account", account_.c_str(), static_cast<const char*>(nullptr));
    if (err.error != nullptr) return std::unexpected(from_gerror(err.error));
    if (!stored) {
      return std::unexpected(CredentialError{CredentialFailure::Refused, "secret not stored"});
    }
    return {};
  }

  std::expected<void, CredentialError> remove() override {
    ErrorHolder err;
    const gboolean removed =
        secret_password_clear_sync(entry_schema(), nullptr, &err.error, "service", service_.c_str(),
                                   "account", account_.c_str(), static_cast<const char*>(nullptr));
    if (err.error != nullptr) return std::unexpected(from_gerror(err.error));
    // False without an error means that no item matched, so removing an absent entry reports
    // NotFound and the caller decides whether that matters.
    if (!removed) {
      return std::unexpected(CredentialError{CredentialFailure::NotFound, "no matching entry"});
    }
    return {};
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceStore : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, CredentialError> open(
      std::string_view service, std::string_view account) override {
    // Connecting here makes a machine without a session bus or Secret Service fail at once.
    ErrorHolder err;
    SecretService* proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
    if (proxy == nullptr) {
      return std::unexpected(CredentialError{CredentialFailure::Unavailable,
                                             err.error != nullptr && err.error->message != nullptr
                                                 ? err.error->message
                                                 : "no secret service"});
    }
    // Only reachability mattered here, so the reference is dropped at once; the entry does not
    // keep the proxy.
    g_object_unref(proxy);
    return std::make_unique<SecretServiceEntry>(std::string(service), std::string(account));
  }
};

}  // namespace

// Never destroyed: a thread may still read the slot while the process ends.
shared::Guarded<std::shared_ptr<CredentialStore>>& detail::credential_store_slot() {
  static auto* s = new shared::Guarded<std::shared_ptr<CredentialStore>>;
  return *s;
}

std::shared_ptr<CredentialStore> credential_store() {
  // A store already in the slot is kept. The caller gets its own shared_ptr, so its store stays
  // alive even if the slot is later given another.
  return detail::credential_store_slot().with([](std::shared_ptr<CredentialStore>& store) {
    if (!store) store = make_secret_service_store();
    return store;
  });
}

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tovrel::platform
