#pragma once
// The process-wide state of the token module: the cached token and whose it is. Only token.cpp
// and the tests' support (tests/support/modules) reach it.
#include <optional>
#include <string>

#include "shared/guarded.hpp"

namespace tovrel::modules::auth::detail {

// Whose the cached token is and why claims wait.
struct Signing {
  std::optional<std::string> owner_db;  // the database the token was opened with
  bool awaiting_user = false;           // stored, no database opened with it yet
  bool refused = false;
  bool missing = false;
  bool held() const { return awaiting_user || refused || missing; }
};

// Locked only to read or replace the value, never across the store or the file.
extern shared::Guarded<std::optional<std::string>> TOKEN_CACHE;
extern shared::Guarded<Signing> SIGNING;

}  // namespace tovrel::modules::auth::detail
