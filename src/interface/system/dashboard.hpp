#pragma once
// The web dashboard opened in the browser, signed in with the user's token, and plain addresses
// handed to the desktop's opener.
#include <expected>
#include <string>
#include <string_view>

namespace tovrel::interface::system {

inline constexpr const char* kDashboardUrlVariable = "TOVREL_DASHBOARD_URL";
inline constexpr const char* kDashboardUrlFallbackVariable = "DASHBOARD_URL";
inline constexpr const char* kDefaultDashboardUrl = "https://app.tovrel.com/dashboard";

// The dashboard address of `path` ("/checkin", "/albums/<id>" or "/events/<id>") with the
// form-encoded token as its query. Checks the token, then the path, then the base; the base is
// https, or http on a loopback host only.
std::expected<std::string, std::string> dashboard_url(std::string_view path);

// Opens dashboard_url(path) in the browser; the address, which carries the token, is never
// logged nor put on a command line.
std::expected<void, std::string> open_dashboard_checkin(std::string_view path);

// Hands `url` unchanged to the opener (which takes only web and mail links and folders).
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace tovrel::interface::system
