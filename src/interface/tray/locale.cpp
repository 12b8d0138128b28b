/*
 * Reduces the system's preferred language to a supported code, and applies a chosen language to
 * the state shared through modules::i18n. A change runs in a fixed order: the shared code is
 * replaced under its mutex, the version counter goes up, then the file is rewritten.
 */
#include "interface/tray/locale.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "modules/i18n/i18n.hpp"
#include "shared/text.hpp"

namespace tovrel::interface::tray {
namespace {

// Failures are left unreported: the language stays in force for this run.
void write_locale_file(const platform::FileSystem& fs, std::string_view code) {
  auto dir = modules::i18n::APP_DATA_DIR().get();
  if (!dir) return;
  if (!platform::create_dirs(fs, dir->string())) return;
  const auto fd = fs.open((*dir / modules::i18n::kLocaleFile).string(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!fd) return;
  (void)platform::write_all(fs, *fd, code);
  ::close(*fd);
}

}  // namespace

std::string system_locale_code(const std::optional<std::string>& preferred) {
  if (!preferred || !shared::is_valid_utf8(*preferred)) return "pt";
  std::string_view language = *preferred;
  // "en_US" is cut to "en"; without a separator the position is npos and the whole text stays.
  language = language.substr(0, language.find_first_of("_-"));
  auto code = shared::to_lower_ascii(language);
  return modules::i18n::is_supported_locale(code) ? code : "pt";
}

std::string get_system_locale(const platform::EnvLookup& env) {
  return system_locale_code(platform::preferred_language(env));
}

void set_app_locale(std::string_view locale, const platform::FileSystem& fs) {
  const std::string code(modules::i18n::is_supported_locale(locale) ? locale : "pt");
  auto& current = modules::i18n::APP_LOCALE();
  bool changed = false;
  try {
    std::unique_lock lock(current.mutex);
    changed = current.code.size() != 2 || current.code != code;
    current.code = code;
  } catch (const std::system_error&) {
    return;
  }
  // Choosing the language already in force ends here, so neither the counter nor the file is
  // touched.
  if (!changed) return;
  modules::i18n::LOCALE_VERSION().fetch_add(1);
  // The mutex was released with the try block, so this disk write holds up nobody reading the
  // code.
  write_locale_file(fs, code);
}

}  // namespace tovrel::interface::tray
