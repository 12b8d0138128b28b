#pragma once
// The application's configuration, fixed at build time: identity and package, the one window,
// the content-security policy, the built-in API origins and the bundle icons.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/csp.hpp"

namespace tovrel::context {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string authors;
};

// The options of the window, by the meaning of the shell's window options; every option left
// out of the configuration keeps the shell's default (off, or unset).
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  std::optional<std::string> theme;  // unset: the window follows the system appearance
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> user_agent;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  WindowConfig window;  // the only window, labelled "main"
  ContentSecurityPolicy csp;
  // Origins of the production and staging API hosts; a configured API base elsewhere is added
  // to connect-src when a page is served.
  std::vector<std::string> builtin_api_origins;
  // Relative to the source tree's root, in this order.
  std::vector<std::string> bundle_icons;
};

const AppConfig& app_config();

}  // namespace tovrel::context
