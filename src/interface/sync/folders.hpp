#pragma once
// Local subfolder discovery: the folders below a root, with their paths relative to it, for
// the subfolder command and the subfolder registration of a monitoring start.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_listing.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::sync {

inline constexpr std::uint32_t kDefaultDiscoveryDepth = 10;

struct DiscoveredFolder {
  std::string relative_path;               // "/"-separated, no leading "/"
  std::string name;                        // empty when not UTF-8
  std::optional<std::string> parent_path;  // none directly in the root
  std::uint32_t depth = 0;                 // 1 directly in the root

  friend bool operator==(const DiscoveredFolder&, const DiscoveredFolder&) = default;
};

// {"relative_path", "name", "parent_path" (null when none), "depth"}, in that order.
nlohmann::ordered_json to_json(const DiscoveredFolder& folder);
// The compact JSON array of the records.
std::string discovered_folders_json(std::span<const DiscoveredFolder> folders);

// Folders below root up to max_depth (kDefaultDiscoveryDepth when none), sorted by depth, then
// by the bytes of relative_path. Hidden and system folders and linked folders are neither
// listed nor entered. A subfolder that cannot be listed is left out with a WARN; only a root
// that cannot be listed fails the call.
std::expected<std::vector<DiscoveredFolder>, shared::AppError> discover_subfolders(
    std::string_view root, std::optional<std::uint32_t> max_depth,
    const platform::OpenDirFn& open_dir = platform::open_dir);

}  // namespace tovrel::interface::sync
