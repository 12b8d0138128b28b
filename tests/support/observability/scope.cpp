/*
 * Reads and edits the client's scope under its reader-writer mutex: the read takes a shared lock,
 * the edits an exclusive one.
 */
#include "support/observability/scope.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "observability/client_state.hpp"

namespace tovrel::observability {

std::optional<User> current_user() {
  auto& s = detail::state();
  std::shared_lock lock(s.mutex);
  return s.scope.user;
}

void set_context(const std::string& name, nlohmann::json value) {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  // Adds the entry or replaces it whole; an earlier value is not merged.
  s.scope.contexts[name] = std::move(value);
}

void set_tag(const std::string& key, std::string value) {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  s.scope.tags[key] = std::move(value);
}

void clear_scope() {
  auto& s = detail::state();
  std::unique_lock lock(s.mutex);
  // Drops the user, contexts and tags in one step.
  s.scope = detail::Scope{};
}

}  // namespace tovrel::observability
