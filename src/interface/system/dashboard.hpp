#pragma once
// The web dashboard opened in the browser, signed in with the user's token, and plain addresses
// handed to the desktop's opener.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_filesystem.hpp"

namespace tovrel::interface::system {

inline constexpr const char* kDashboardUrlVariable = "TOVREL_DASHBOARD_URL";
inline constexpr const char* kDashboardUrlFallbackVariable = "DASHBOARD_URL";
inline constexpr const char* kDefaultDashboardUrl = "https://app.tovrel.com/dashboard";

// The dashboard address of `path` ("/checkin", "/albums/<id>" or "/events/<id>") with the
// form-encoded token as its query. Checks the token, then the path, then the base; the base is
// https, or http on a loopback host only.
std::expected<std::string, std::string> dashboard_url(std::string_view path);

// How long the page that carries a signed-in address to the browser is kept.
inline constexpr std::chrono::seconds kDashboardPageLifetime{30};

struct DashboardPageDeps {
  // Removes the page after kDashboardPageLifetime; empty: the pages' timer does, or the end of
  // the process (remove_dashboard_pages) when that comes first.
  std::function<void(std::filesystem::path page)> remove_later;
  // Folder for the page's private folder (checked this user's alone, 0700, not a link); empty:
  // the runtime folder, else the data folder's run/.
  std::filesystem::path parent;
  // Where the page is written and removed.
  const platform::FileSystem* fs = &platform::real_filesystem();
};

// Opens dashboard_url(path) in the browser. The address carries the token, so it is never
// logged nor put on a command line (where every local user could read it): a redirect page
// holding it is written (mode 0600, in a 0700 folder) and that file is opened instead.
std::expected<void, std::string> open_dashboard_checkin(std::string_view path,
                                                        const DashboardPageDeps& deps = {});

// Removes every page this process wrote that is still there (each through the file system that
// wrote it): every end of the program calls it.
void remove_dashboard_pages();

// At start: pages an earlier run left in `parents`' "painel" folders (none: the runtime folder,
// the data folder's run/ and the data folder itself), none through a link or another user's
// folder, are removed when older than kDashboardPageLifetime, the younger ones at that age.
void sweep_dashboard_pages(const std::vector<std::filesystem::path>& parents = {},
                           const platform::FileSystem& fs = platform::real_filesystem());

// Hands `url` unchanged to the opener (which takes only web and mail links and folders).
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace tovrel::interface::system
