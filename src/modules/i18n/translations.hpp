#pragma once
// The translation table of the back end's own user texts, keyed by the Portuguese text.
#include <span>
#include <string_view>

namespace tovrel::modules::i18n {

struct Translation {
  std::string_view pt;
  std::string_view en;
  std::string_view es;
  std::string_view fr;
  std::string_view it;
};

std::span<const Translation> translations();

}  // namespace tovrel::modules::i18n
