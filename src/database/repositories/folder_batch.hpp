#pragma once
// The remote folder map: for each target and local subfolder (relative to the monitoring root),
// the matching remote folder in the photo tree and in the video tree.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database::repositories {

// Column names of one media kind in the folder map: exactly "photo" picks the photo columns,
// any other text the video ones. Only these fixed names are ever placed into SQL.
struct FolderKindColumns {
  std::string_view remote_id;
  std::string_view parent_id;
  std::string_view count;
};

inline bool is_photo_kind(std::string_view media_type) { return media_type == "photo"; }

inline FolderKindColumns folder_kind_columns(std::string_view media_type) {
  if (is_photo_kind(media_type)) return {"remote_id_foto", "id_pai_foto", "quantidade_fotos"};
  return {"remote_id_video", "id_pai_video", "quantidade_videos"};
}

struct TargetFolder {
  std::int64_t id = 0;
  std::string target_id;
  std::string local_path;
  std::string nome;
  std::optional<std::int64_t> remote_id_foto;
  std::optional<std::int64_t> remote_id_video;
  std::optional<std::int64_t> id_pai_foto;
  std::optional<std::int64_t> id_pai_video;
  std::optional<std::string> synced_at;
};

// A target's rows, ordered by local path.
std::expected<std::vector<TargetFolder>, std::string> get_target_folders(
    std::string_view target_id);

// Records one folder's remote ids in `pool`'s database; an absent id never erases a known one,
// an existing row keeps its name.
std::expected<void, std::string> save_folder_to_cache(
    const PoolHandle& pool, std::string_view target_id, std::string_view local_path,
    std::string_view name, std::optional<std::int64_t> remote_id_foto,
    std::optional<std::int64_t> remote_id_video, std::optional<std::int64_t> id_pai_foto,
    std::optional<std::int64_t> id_pai_video);
// The same in the database get_pool answers.
std::expected<void, std::string> save_folder_to_cache(
    std::string_view target_id, std::string_view local_path, std::string_view name,
    std::optional<std::int64_t> remote_id_foto, std::optional<std::int64_t> remote_id_video,
    std::optional<std::int64_t> id_pai_foto, std::optional<std::int64_t> id_pai_video);

// The remote folder receiving a local subfolder's files; absent when unknown or unreadable.
std::expected<std::optional<std::int64_t>, std::string> get_folder_id_for_path(
    std::string_view target_id, std::string_view local_path, std::string_view media_type);
// The same on the caller's connection.
std::expected<std::optional<std::int64_t>, std::string> get_folder_id_for_path(
    Connection& conn, std::string_view target_id, std::string_view local_path,
    std::string_view media_type);

// The same lookup on the caller's connection (inside its transaction): the key is the
// normalised local path; a failed query is an error here, no row or NULL gives none.
std::expected<std::optional<std::int64_t>, SqlError> query_folder_id_for_path(
    Connection& conn, std::string_view target_id, std::string_view local_path,
    std::string_view media_type);

struct FolderRemoteIds {
  std::optional<std::int64_t> photo;
  std::optional<std::int64_t> video;
  friend bool operator==(const FolderRemoteIds&, const FolderRemoteIds&) = default;
};

// Both remote ids of the row of exactly `local_path` (not normalised); none without a row. An
// empty path answers two absent ids without reading the database.
std::expected<std::optional<FolderRemoteIds>, std::string> get_folder_ids_if_exists(
    std::string_view target_id, std::string_view local_path);

// One folder of the merged remote trees, stored under its key (the remote path, or its name).
struct RemoteFolderEntry {
  std::string key;
  std::optional<std::int64_t> photo_id;
  std::optional<std::int64_t> video_id;
  std::string name;
  std::optional<std::int64_t> photo_parent_id;
  std::optional<std::int64_t> video_parent_id;
  friend bool operator==(const RemoteFolderEntry&, const RemoteFolderEntry&) = default;
};

// Upserts the entries 100 per transaction, keys as given; an existing row keeps its name and
// every id the entry lacks. Answers the entries saved; chunks committed before a failure stay.
std::expected<std::uint64_t, std::string> save_folders_from_api(
    std::string_view target_id, std::span<const RemoteFolderEntry> entries,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Registers local subfolders not yet in the map (paths used as given); answers rows inserted.
std::expected<std::uint64_t, std::string> cache_missing_target_folders(
    std::string_view target_id, std::span<const std::string> local_paths);

// Every row of a target as an object with all columns, ordered by local path.
std::expected<std::vector<nlohmann::ordered_json>, std::string> get_target_folders_all(
    std::string_view target_id);

// One kind's view of the rows that have a remote folder of that kind, ordered by `ordem`.
std::expected<std::vector<nlohmann::ordered_json>, std::string> get_cached_folders_by_type(
    std::string_view target_id, std::string_view media_type);

// One folder of one media kind as the interface hands it over.
struct FolderCacheEntry {
  std::int64_t id = 0;
  std::int64_t parent_id = 0;
  std::int64_t ordem = 0;
  std::int64_t count = 0;
  std::string nome;
  std::string local_path;  // stored as given
};

// Upserts each entry on one connection, one statement each (no transaction): a new row gets the
// kind's id, parent and count columns; an existing row of the path takes them and `ordem`, keeps
// its name and the other kind's columns. Stops at the first failure; earlier entries stay.
std::expected<void, std::string> cache_folder_entries(std::string_view target_id,
                                                      std::string_view media_type,
                                                      std::span<const FolderCacheEntry> entries);

// The newest `synced_at` of the target's rows; none when there is no row, the value is NULL or
// the query fails. Only a missing pool or connection is an error.
std::expected<std::optional<std::string>, std::string> newest_folder_sync(
    std::string_view target_id);

std::expected<void, std::string> clear_target_folders(std::string_view target_id);
std::expected<void, std::string> clear_all_target_folders();

}  // namespace tovrel::database::repositories
