/*
 * Resolves user texts by scanning the translation table for the Portuguese key and picking the
 * column of the current language. The language sits in one process-wide object behind a read-write
 * lock: load_locale_file writes it under the exclusive lock, and t reads it through
 * current_locale, which copies the code out under a shared lock. tf calls t first and then fills
 * the placeholders into the translated text.
 */
#include "modules/i18n/i18n.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <iterator>
#include <mutex>
#include <system_error>

#include "modules/i18n/translations.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"

namespace tovrel::modules::i18n {
namespace {

std::string_view column(const Translation& row, std::string_view locale) {
  if (locale == "en") return row.en;
  if (locale == "es") return row.es;
  if (locale == "fr") return row.fr;
  return row.it;
}

// Builds the result apart from the input and resumes the search behind each match, so a value that
// itself contains the pattern is not expanded again. Pattern "{n}" with value "3" turns "{n} de
// {n}" into "3 de 3".
void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (auto pos = text.find(pattern); pos != std::string::npos; pos = text.find(pattern, from)) {
    out.append(text, from, pos - from).append(value);
    from = pos + pattern.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

AppLocale& APP_LOCALE() {
  // Allocated once and never freed, so the lock stays usable while static objects are being
  // destroyed at exit.
  static auto* locale = new AppLocale();
  return *locale;
}

std::atomic<std::uint64_t>& LOCALE_VERSION() {
  static std::atomic<std::uint64_t> version{0};
  return version;
}

shared::SetOnce<std::filesystem::path>& APP_DATA_DIR() {
  static auto* dir = new shared::SetOnce<std::filesystem::path>();
  return *dir;
}

bool is_supported_locale(std::string_view code) {
  static constexpr std::array<std::string_view, 5> kCodes{"pt", "en", "es", "fr", "it"};
  for (const auto known : kCodes) {
    if (code == known) return true;
  }
  return false;
}

bool load_locale_file(const std::filesystem::path& dir, const platform::FileSystem& fs) {
  const auto fd = fs.open((dir / kLocaleFile).string(), O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  // Anything longer than a code with some white space around it is not a code.
  std::string text(256, '\0');
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, hence the loop until end of file or a full
  // buffer.
  while (got < text.size()) {
    const auto n = fs.read(*fd, text.data() + got, text.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  ::close(*fd);
  text.resize(got);
  if (!shared::is_valid_utf8(text)) return false;
  const std::string code(shared::trim_whitespace(text));
  if (!is_supported_locale(code)) return false;
  auto& locale = APP_LOCALE();
  try {
    std::unique_lock lock(locale.mutex);
    locale.code = code;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::string current_locale() {
  auto& locale = APP_LOCALE();
  try {
    std::shared_lock lock(locale.mutex);
    return locale.code;
  } catch (const std::system_error&) {
    return "pt";
  }
}

std::string t(std::string_view key) {
  const auto locale = current_locale();
  // Portuguese skips the table because the key already is the Portuguese text; a key without a row
  // comes back unchanged too.
  if (locale == "en" || locale == "es" || locale == "fr" || locale == "it") {
    for (const auto& row : translations()) {
      if (row.pt == key) return std::string(column(row, locale));
    }
  }
  return std::string(key);
}

std::string tf(std::string_view key, std::span<const Param> params) {
  auto text = t(key);
  for (const auto& [name, value] : params) {
    std::string pattern;
    pattern.reserve(name.size() + 2);
    pattern.append("{").append(name).append("}");
    replace_all(text, pattern, value);
  }
  return text;
}

std::string tf(std::string_view key, std::initializer_list<Param> params) {
  return tf(key, std::span<const Param>(params.begin(), params.size()));
}

}  // namespace tovrel::modules::i18n
