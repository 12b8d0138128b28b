#pragma once
// What the program tells about the machine it runs on, and which album or event ids may stand
// in a dashboard address.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/local_filesystem.hpp"

namespace tovrel::interface::system {

struct SystemInfo {
  std::string os;          // "linux"
  std::string os_version;  // VERSION_ID of os-release, else the kernel release
  std::string arch;        // the build target's processor, "x86_64" or "aarch64"
  std::string hostname;    // as the system gives it; "unknown" when unreadable or not UTF-8

  // {"os", "os_version", "arch", "hostname"} in that order.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// Where the run-time parts come from; tests replace them.
struct SystemSources {
  std::function<std::expected<std::string, int>()> hostname;        // errno on failure
  std::function<std::expected<std::string, int>()> kernel_release;  // errno on failure
  std::filesystem::path os_release = "/etc/os-release";
  const platform::FileSystem* fs = &platform::real_filesystem();
};

// Never fails.
SystemInfo get_system_info(const SystemSources& sources = {});

// Not empty, and only ASCII letters, digits, "_" and "-".
bool is_safe_dashboard_id(std::string_view id);

}  // namespace tovrel::interface::system
