#pragma once
// The listings find_registered keeps, by target, kind and folder. Only registration_check.cpp
// and the tests' support (tests/support/http) reach them.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

namespace tovrel::http::upload::detail {

using ListingKey = std::tuple<std::string, bool, std::int64_t>;  // target, video, folder (0: root)

struct Listing {
  std::chrono::steady_clock::time_point read_at{};
  std::unordered_map<std::string, std::int64_t> ids;  // name -> remote id, first listed wins
};

struct KeptListings {
  std::mutex mutex;
  std::map<ListingKey, std::shared_ptr<const Listing>> listings;
};

// Leaked on purpose, like the shared clients that read them.
KeptListings& kept_listings();

}  // namespace tovrel::http::upload::detail
