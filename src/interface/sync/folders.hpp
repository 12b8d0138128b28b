#pragma once
// Local subfolder discovery: the folders below a root, with their paths relative to it, for
// the subfolder command and the subfolder registration of a monitoring start; and the commands
// over the cached remote folder map of a target.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_filesystem.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::sync {

inline constexpr std::uint32_t kDefaultDiscoveryDepth = 10;

struct DiscoveredFolder {
  std::string relative_path;               // "/"-separated, no leading "/"
  std::string name;                        // empty when not UTF-8
  std::optional<std::string> parent_path;  // none directly in the root
  std::uint32_t depth = 0;                 // 1 directly in the root

  // An object (other keys ignored, parent_path absent or null for none) or an array of the four
  // values in field order.
  static std::expected<DiscoveredFolder, std::string> from_json(const nlohmann::json& value);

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
    const platform::FileSystem& fs = platform::real_filesystem());

// ---- commands ----

// The folders as read, handed back to the caller.
std::vector<DiscoveredFolder> register_folders(std::vector<DiscoveredFolder> folders);

// The `folders` argument of cache_folders: any array, its elements read leniently later.
struct FolderEntryList {
  nlohmann::json items = nlohmann::json::array();
  static std::expected<FolderEntryList, std::string> from_json(const nlohmann::json& value);
};

// Every failure of the folder map commands is a Database error.
// Each element is read leniently: a missing or mistyped number reads as 0, a text as "", a
// missing path as the name.
std::expected<void, shared::AppError> cache_folders(std::string_view target_id,
                                                    std::string_view media_type,
                                                    const FolderEntryList& folders);
std::expected<std::vector<nlohmann::ordered_json>, shared::AppError> get_cached_folders(
    std::string_view target_id, std::string_view media_type);
std::expected<std::vector<nlohmann::ordered_json>, shared::AppError> get_target_folders(
    std::string_view target_id);
std::expected<std::optional<std::int64_t>, shared::AppError> get_folder_id_for_path(
    std::string_view target_id, std::string_view local_path, std::string_view media_type);
// True past `max_age_minutes` whole minutes since the newest row, and when nothing can be read.
std::expected<bool, shared::AppError> is_folder_cache_expired(
    std::string_view target_id, std::int64_t max_age_minutes,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
std::expected<void, shared::AppError> clear_folder_cache(std::string_view target_id);
std::expected<void, shared::AppError> clear_all_folder_cache();

}  // namespace tovrel::interface::sync
