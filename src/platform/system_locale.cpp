/*
 * Picks a language by trying environment variables in order and passing each candidate through
 * language_of, which strips and filters it.
 */
#include "platform/system_locale.hpp"

#include <string_view>

namespace tovrel::platform {
namespace {

// "pt_BR.UTF-8@euro" -> "pt_BR"; none for a value that names no language.
std::optional<std::string> language_of(std::string_view value) {
  // The cut comes before the comparison so that "C.UTF-8" is skipped as "C" too.
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> preferred_language(const EnvLookup& env) {
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      // With "C:pt_BR" the first pass skips "C", drops two characters, and the second returns
      // "pt_BR".
      const auto colon = rest.find(':');
      if (auto language = language_of(rest.substr(0, colon))) return language;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name)) {
      if (auto language = language_of(*value)) return language;
    }
  }
  return std::nullopt;
}

}  // namespace tovrel::platform
