/*
 * Feeds made-up environments to preferred_language through a lookup callback, instead of setting
 * real variables, and compares the language it picks. A value is cut at its encoding or modifier,
 * and one that names no language lets the search move on.
 */
#include "platform/system_locale.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tovrel::platform {
namespace {

TEST(SystemLocale, FirstVariableThatNamesALanguage) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // C and POSIX name no language: with LC_ALL=C and LC_MESSAGES=POSIX the search goes on to LANG
  // and gives it_IT.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
      {{{"LANG", "en.UTF-8"}}, "en"},
      {{{"LANG", "de_DE@euro"}}, "de_DE"},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS"},
      {{{"LANGUAGE", "fr:en"}, {"LANG", "it_IT.UTF-8"}}, "fr"},
      {{{"LANGUAGE", ":es"}, {"LANG", "it_IT.UTF-8"}}, "es"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "es_ES.UTF-8"}}, "es_ES"},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}, {"LANG", "it_IT"}}, "it_IT"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "fr_FR"},
      {{{"LC_MESSAGES", "en_GB"}, {"LANG", "fr_FR"}}, "en_GB"},
      {{{"LANGUAGE", "C:POSIX"}, {"LANG", "C"}}, std::nullopt},
      {{{"LANG", ".UTF-8"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset variable gives nullopt but an empty one gives an empty string, so the LANGUAGE=""
    // row really tests skipping an empty value.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(preferred_language(lookup), c.expected)
        << (c.env.empty() ? std::string("empty") : c.env.begin()->second);
  }
}

}  // namespace
}  // namespace tovrel::platform
