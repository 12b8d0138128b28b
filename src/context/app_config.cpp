/*
 * Assembles the application's configuration from compile-time constants and hands out one shared,
 * read-only instance of it. The first app_config() call runs make_config(), which fills in
 * identity, package, window, policy and origins; later calls return the same object.
 */
#include "context/app_config.hpp"

#include <fmt/format.h>

#include "shared/version.hpp"

namespace tovrel::context {
namespace {

// Both origins go into connect-src and into builtin_api_origins. served_policy() does not add an
// API base found in the second list, so an origin kept there but dropped from connect-src would be
// missing from the served policy.
inline constexpr const char* kProductionApiOrigin = "https://api.tovrel.com";
inline constexpr const char* kStagingApiOrigin = "https://api-staging.tovrel.com";

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = shared::kMainWindowLabel;
  w.url = "index.html";
  w.title = shared::kProductName;
  w.width = 1400;
  w.height = 900;
  w.min_width = 800;
  w.min_height = 600;
  w.center = true;
  return w;
}

ContentSecurityPolicy configured_policy() {
  return ContentSecurityPolicy({
      {"default-src", {"'self'"}},
      {"connect-src",
       {"'self'", kProductionApiOrigin, kStagingApiOrigin, "https://*.s3.amazonaws.com",
        "https://*.amazonaws.com"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "https:"}},
      {"font-src", {"'self'", "data:"}},
      // No other page may frame the interface (and overlay it to lead clicks).
      {"frame-ancestors", {"'none'"}},
  });
}

AppConfig make_config() {
  AppConfig c;
  c.product_name = shared::kProductName;
  c.version = shared::kAppVersion;
  c.identifier = shared::kBundleIdentifier;
  c.package =
      PackageInfo{shared::kProductName,
                  SemanticVersion{TOVREL_VERSION_MAJOR, TOVREL_VERSION_MINOR, TOVREL_VERSION_PATCH},
                  shared::kProductName, "Tovrel"};
  c.window = main_window_config();
  c.csp = configured_policy();
  c.builtin_api_origins = {kProductionApiOrigin, kStagingApiOrigin};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  return c;
}

}  // namespace

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

const AppConfig& app_config() {
  // Initialised once, even when several threads make the first call together. The object lives
  // until program exit, so AppContext and AssetServer can keep plain pointers to it.
  static const AppConfig config = make_config();
  return config;
}

}  // namespace tovrel::context
