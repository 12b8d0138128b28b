#pragma once
// Reading the process environment as text.
#include <optional>
#include <string>

namespace tovrel::shared {

// The variable's value; none when it is unset.
std::optional<std::string> read_env(const char* name);
// The variable's value when it is valid UTF-8; none when it is unset or is not.
std::optional<std::string> read_unicode_env(const char* name);

}  // namespace tovrel::shared
