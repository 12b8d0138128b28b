#pragma once
// The tests' way into the error-reporting client's scope; defined here, never in the program.
#include <optional>
#include <string>

#include "observability/client.hpp"

namespace tovrel::observability {

std::optional<User> current_user();
void set_context(const std::string& name, nlohmann::json value);
void set_tag(const std::string& key, std::string value);
// Empties the scope, so a test starts from a clean one.
void clear_scope();

}  // namespace tovrel::observability
