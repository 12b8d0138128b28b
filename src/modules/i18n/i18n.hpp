#pragma once
// Lookup of the back end's user texts in the interface language; the Portuguese text is the key.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/local_filesystem.hpp"
#include "shared/set_once.hpp"

namespace tovrel::modules::i18n {

// The two-letter interface language ("pt", "en", "es", "fr", "it") behind its read-write lock.
struct AppLocale {
  mutable std::shared_mutex mutex;
  std::string code = "pt";
};

AppLocale& APP_LOCALE();
// Raised by one each time the language actually changes; readers rebuild their texts.
std::atomic<std::uint64_t>& LOCALE_VERSION();
// The application data folder holding "locale.txt"; stored once at start.
shared::SetOnce<std::filesystem::path>& APP_DATA_DIR();

// The file in the data folder that keeps the interface language across restarts.
inline constexpr std::string_view kLocaleFile = "locale.txt";

// Exactly one of "pt", "en", "es", "fr", "it".
bool is_supported_locale(std::string_view code);

// At start: the language kept in `dir`/locale.txt, when the file is UTF-8 text that, trimmed of
// white space, is a supported code; anything else changes nothing and logs nothing. The
// language version is not raised. True when a language was taken from the file.
bool load_locale_file(const std::filesystem::path& dir,
                      const platform::FileSystem& fs = platform::real_filesystem());

// The current language; "pt" when the lock cannot be taken.
std::string current_locale();

// Translation of `key` in the current language, or the key itself.
std::string t(std::string_view key);

using Param = std::pair<std::string_view, std::string_view>;
// `t` of the key with every "{name}" of each pair replaced by its value, pair after pair.
std::string tf(std::string_view key, std::span<const Param> params);
std::string tf(std::string_view key, std::initializer_list<Param> params);

}  // namespace tovrel::modules::i18n
