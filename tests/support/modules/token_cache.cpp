/*
 * Resets two separate slots one after the other, so the pair does not change atomically.
 */
#include "support/modules/token_cache.hpp"

#include <optional>

#include "modules/auth/token_state.hpp"

namespace tovrel::modules::auth {

void reset_token_cache() {
  detail::TOKEN_CACHE.exchange(std::nullopt);
  detail::SIGNING.exchange(detail::Signing{});
}

}  // namespace tovrel::modules::auth
