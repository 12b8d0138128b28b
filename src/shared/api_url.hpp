#pragma once
// Base address of the web service, read from the environment on every call.
#include <string>

namespace tovrel::shared {

inline constexpr const char* kApiUrlVariable = "TOVREL_API_URL";
inline constexpr const char* kApiUrlFallbackVariable = "API_URL";
inline constexpr const char* kDefaultApiUrl = "https://api.tovrel.com/api/";

// TOVREL_API_URL, else API_URL, else the production base; trailing "/" removed.
std::string get_api_url();

}  // namespace tovrel::shared
