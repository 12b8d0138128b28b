#include "shared/env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_dirs.hpp"

namespace tovrel::shared {
namespace {

TEST(Env, PlainAndUnicodeReadsOfOneVariable) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> plain;
    std::optional<std::string> unicode;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", ""},  // set but empty is a value
      {"pt_BR.UTF-8", "pt_BR.UTF-8", "pt_BR.UTF-8"},
      {"S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},
      {"\xFF\xFE", "\xFF\xFE", std::nullopt},  // not UTF-8: only the plain read keeps it
      {"ok\xC3", "ok\xC3", std::nullopt},      // cut in the middle of a character
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TOVREL_ENV_TEST", c.value);
    EXPECT_EQ(read_env("TOVREL_ENV_TEST"), c.plain) << c.value.value_or("<unset>");
    EXPECT_EQ(read_unicode_env("TOVREL_ENV_TEST"), c.unicode) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tovrel::shared
