#include "shared/api_url.hpp"

#include <cstdlib>
#include <optional>

#include "shared/text.hpp"

namespace tovrel::shared {
namespace {

std::optional<std::string> read_unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string get_api_url() {
  auto url = read_unicode_env(kApiUrlVariable);
  if (!url) url = read_unicode_env(kApiUrlFallbackVariable);
  if (!url) url = kDefaultApiUrl;
  while (!url->empty() && url->back() == '/') url->pop_back();
  return *url;
}

}  // namespace tovrel::shared
