/*
 * A function-local static makes concurrent first callers share one curl_global_init and its
 * result.
 */
#include "platform/curl_global.hpp"

#include <curl/curl.h>

namespace tovrel::platform {

bool ensure_curl_initialized() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace tovrel::platform
