#pragma once
// Creation locks of remote folders, and making sure a folder path exists remotely with all its
// parents, recorded in the local folder cache.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/folder_batch.hpp"
#include "runtime/keyed_locks.hpp"

namespace tovrel::http::folders {

// One lock per target id + ":" + folder path + ":" + media kind (as passed, not normalised).
// Re-entrant for the holding thread, so a creation inside a hold of the same key goes on.
runtime::KeyedLocks& FOLDER_CREATION_LOCKS();

runtime::KeyedLocks::Guard folder_creation_guard(std::string_view target_id,
                                                 std::string_view folder_path,
                                                 std::string_view media_type);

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

}  // namespace tovrel::http::folders
