#pragma once
// Reading a target's remote folder trees, and looking one folder up in them.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/folders/dto.hpp"

namespace tovrel::http::folders {

// One GET of the tree at `endpoint`: its flat folder list, "TargetNotFound" for a 404 that says
// the target is gone, "AccessDenied" for a subscription state in place of the tree.
std::expected<std::vector<FolderPath>, std::string> fetch_folder_list(std::string_view endpoint);

// fetch_folder_list retried 3 times under `operation_name`.
std::expected<std::vector<FolderPath>, std::string> get_folders_recursive(
    std::string_view endpoint, std::string_view operation_name);

// A target's photo or video tree, retried as "get_photo_folders" / "get_video_folders".
std::expected<std::vector<FolderPath>, std::string> get_photo_folders_recursive(
    std::string_view target_id, std::string_view target_type);
std::expected<std::vector<FolderPath>, std::string> get_video_folders_recursive(
    std::string_view target_id, std::string_view target_type);

// The caller's cached remote id of a local folder path in the tree of a media kind ("photo",
// "video"); none when unknown or unreadable.
using CachedFolderId = std::function<std::optional<std::int64_t>(std::string_view local_path,
                                                                 std::string_view media_type)>;

// The remote id of the folder `folder_name` under `parent_path` (absent: at the root) in the tree
// of `media_type`, matched ignoring ASCII case; none when it is not there (or `cached` knows no
// parent id), or the reading's error.
std::expected<std::optional<std::int64_t>, std::string> lookup_folder_in_api(
    std::string_view target_id, std::string_view target_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, std::string_view media_type,
    const CachedFolderId& cached);

// lookup_folder_in_api that never fails: every failure is logged and answered with none, so the
// caller goes on to create the folder.
std::optional<std::int64_t> check_folder_exists_in_api(
    std::string_view target_id, std::string_view target_type, std::string_view folder_name,
    const std::optional<std::string>& parent_path, std::string_view media_type,
    const CachedFolderId& cached);

}  // namespace tovrel::http::folders
