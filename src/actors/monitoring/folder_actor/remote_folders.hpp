#pragma once
// Making sure a folder path exists remotely with all its parents: the local folder cache read
// and written here, the remote trees read and folders created through the web client.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/folder_batch.hpp"
#include "http/folders/read.hpp"

namespace tovrel::actors::monitoring::folder_actor {

// The cached remote id of a local path of `target_id`, read from its folder cache for the web
// client's lookups (absent when unknown or unreadable).
http::folders::CachedFolderId cached_folder_id(std::string_view target_id);

// The remote id of `folder_path` in the tree of `media_type`: from the cache, else created with
// its missing parents (shallowest first) and recorded in the cache.
std::expected<std::int64_t, std::string> ensure_parent_folder_exists(std::string_view target_id,
                                                                     std::string_view target_type,
                                                                     std::string_view folder_path,
                                                                     std::string_view media_type);

// Walks the trimmed segments of `folder_path`: each is taken from the cache, else found on the
// service, else created under the previous one, and recorded in the cache with the id of
// `media_type`'s kind only. Answers the last segment's remote id; none for a path without a
// segment. The first failure ends the walk; segments done stay created and recorded.
std::expected<std::optional<std::int64_t>, std::string> create_folder_hierarchical_for_media_type(
    std::string_view target_id, std::string_view target_type, std::string_view folder_path,
    std::string_view media_type);

// The remote ids of `folder_path` (two absent ids at the root): its cache row, else the cache
// lookup per media kind.
std::expected<database::repositories::FolderRemoteIds, std::string> get_parent_folder_ids(
    std::string_view target_id, std::string_view folder_path);

}  // namespace tovrel::actors::monitoring::folder_actor
