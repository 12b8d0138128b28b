/*
 * Checks how the API address is chosen from two environment variables and a built-in default. The
 * first variable wins over the fallback, and trailing slashes are cut from whichever is chosen.
 */
#include "shared/api_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_dirs.hpp"

namespace tovrel::shared {
namespace {

TEST(ApiUrl, VariablesInOrderWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> first;
    std::optional<std::string> fallback;
    std::string expected;
  };
  // Slashes are cut after the choice, so "///" ends as an empty address and does not fall through
  // to the default.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://api.tovrel.com/api"},
      {std::nullopt, "http://127.0.0.1:8080/api//", "http://127.0.0.1:8080/api"},
      {"http://127.0.0.1:9/x/", "http://127.0.0.1:8080/api", "http://127.0.0.1:9/x"},
      {"", "http://127.0.0.1:8080/api", ""},  // set but empty is used as it is
      {"\xFF\xFE", "http://fallback/api/", "http://fallback/api"},  // not Unicode: next choice
      {"///", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv first(kApiUrlVariable, c.first);
    test::ScopedEnv fallback(kApiUrlFallbackVariable, c.fallback);
    EXPECT_EQ(get_api_url(), c.expected) << c.first.value_or("<unset>");
  }
}

}  // namespace
}  // namespace tovrel::shared
