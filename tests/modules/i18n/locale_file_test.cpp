// The language kept in locale.txt, as the start-up reads it.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/i18n/i18n.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::modules::i18n {
namespace {

// Sets the code directly, without going through the file or touching the version counter.
void set_locale(const std::string& code) {
  std::unique_lock lock(APP_LOCALE().mutex);
  APP_LOCALE().code = code;
}

TEST(LocaleFile, OnlyAnExactCodeTrimmedOfWhiteSpaceIsTaken) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::string locale;
  };
  // The last long case would be "en" after trimming, yet 300 blanks in front make the file
  // refused.
  const std::vector<Case> cases = {
      {"en\n", "en"},
      {"  fr  ", "fr"},
      {"es\r\n", "es"},
      {"\xE3\x80\x80it\xC2\xA0", "it"},  // Unicode white space
      {"pt", "pt"},
      {"EN", "pt"},
      {"pt-BR", "pt"},
      {"pt_BR", "pt"},
      {"de", "pt"},
      {"", "pt"},
      {"en fr", "pt"},
      {"\xFF"
       "en",
       "pt"},
      {std::string(300, ' ') + "en", "pt"},
      {std::nullopt, "pt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    const auto dir = test::fresh_dir("data");
    if (c.content) std::ofstream(dir / "locale.txt", std::ios::binary) << *c.content;
    // Starting from "pt" clears the language of the case before and shows that a refused file
    // leaves the locale alone.
    set_locale("pt");
    const auto version = LOCALE_VERSION().load();
    // A locale of "pt" can mean accepted or refused, so the content decides: "pt" has to return
    // true, "EN" false.
    EXPECT_EQ(load_locale_file(dir),
              c.locale != "pt" || c.content == std::optional<std::string>("pt"));
    EXPECT_EQ(current_locale(), c.locale);
    // Loading the file does not count as a change of language.
    EXPECT_EQ(LOCALE_VERSION().load(), version);
  }
}

}  // namespace
}  // namespace tovrel::modules::i18n
