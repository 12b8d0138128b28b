#pragma once
// Every name of one remote folder's photos or videos, read page by page for the remote media
// names cache.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/targets/media_page.hpp"

namespace tovrel::http::targets {

struct FolderListingSettings {
  std::int32_t page_size = 200;
  // This page number is never asked for: a listing reads at most max_pages - 1 pages.
  std::int32_t max_pages = 10000;
  std::optional<std::chrono::milliseconds> timeout{};  // absent: the listing client's 30 s
};

// Names in page order, duplicates kept. The listing ends on a page without items, at the meta's
// last page, or (without meta) on a page of fewer items than asked for; items count whether or
// not they carry a name. A page that still fails after its retries fails the whole listing.
std::expected<std::vector<std::string>, std::string> list_folder_media(
    std::string_view target_type, std::string_view target_id, MediaKind kind,
    std::optional<std::int64_t> folder_id, const FolderListingSettings& settings = {});

// Retried as "get_photos_from_folder" / "get_videos_from_folder"; an absent folder id lists
// the target's root.
std::expected<std::vector<std::string>, std::string> get_photos_from_folder(
    std::string_view target_type, std::string_view target_id, std::optional<std::int64_t> folder_id,
    const FolderListingSettings& settings = {});
std::expected<std::vector<std::string>, std::string> get_videos_from_folder(
    std::string_view target_type, std::string_view target_id, std::optional<std::int64_t> folder_id,
    const FolderListingSettings& settings = {});

}  // namespace tovrel::http::targets
