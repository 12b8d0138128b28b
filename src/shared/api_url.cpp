/*
 * Tries each source only while none has given a value, then strips trailing slashes: "x//" becomes
 * "x".
 */
#include "shared/api_url.hpp"

#include "shared/env.hpp"

namespace tovrel::shared {

std::string get_api_url() {
  auto url = read_unicode_env(kApiUrlVariable);
  if (!url) url = read_unicode_env(kApiUrlFallbackVariable);
  if (!url) url = kDefaultApiUrl;
  while (!url->empty() && url->back() == '/') url->pop_back();
  return *url;
}

}  // namespace tovrel::shared
