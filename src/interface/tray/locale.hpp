#pragma once
// The interface language of the back end's own texts (tray menu, notifications): the system's
// preferred language, and the language the interface chose, kept across restarts in
// "locale.txt".
#include <optional>
#include <string>
#include <string_view>

#include "modules/i18n/i18n.hpp"
#include "platform/system_locale.hpp"

namespace tovrel::interface::tray {

using modules::i18n::kLocaleFile;

// "pt", "en", "es", "fr" or "it": the first preferred language cut before "_" or "-" and lower
// cased, "pt" for any other or none.
std::string system_locale_code(const std::optional<std::string>& preferred);
std::string get_system_locale(const platform::EnvLookup& env = shared::read_env);

// Sets the language: exactly one of the five codes, else "pt". Only a change raises the
// language version and rewrites "locale.txt" (the two bytes, no line feed) in the data folder.
void set_app_locale(std::string_view locale,
                    const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::interface::tray
