/*
 * Reads variables through std::getenv and copies each value into a string, so a result doesn't
 * depend on later changes to the environment.
 */
#include "shared/env.hpp"

#include <cstdlib>

#include "shared/text.hpp"

namespace tovrel::shared {

std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A variable that is set but empty still gives a value, an empty string, not none.
std::optional<std::string> read_unicode_env(const char* name) {
  auto value = read_env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace tovrel::shared
