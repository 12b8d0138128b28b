#pragma once
// The user's preferred language as the environment names it.
#include <functional>
#include <optional>
#include <string>

#include "shared/env.hpp"

namespace tovrel::platform {

// Reads one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first preferred language: the first entry of LANGUAGE's colon list, then LC_ALL,
// LC_MESSAGES and LANG. Empty values and the "C" and "POSIX" locales are skipped; the codeset
// (".UTF-8") and modifier ("@euro") are removed, so "pt_BR.UTF-8" gives "pt_BR". None when no
// variable names a language.
std::optional<std::string> preferred_language(const EnvLookup& env = shared::read_env);

}  // namespace tovrel::platform
