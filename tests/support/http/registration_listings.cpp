/*
 * Empties the listings shared through kept_listings() while holding the mutex stored beside them.
 */
#include "support/http/registration_listings.hpp"

#include <mutex>

#include "http/upload/registration_listings.hpp"

namespace tovrel::http::upload {

void forget_registered_listings() {
  auto& kept = detail::kept_listings();
  std::lock_guard lock(kept.mutex);
  kept.listings.clear();
}

}  // namespace tovrel::http::upload
