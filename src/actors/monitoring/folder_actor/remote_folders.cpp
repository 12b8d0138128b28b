/*
 * Turns a local folder path into the id of its remote folder for one media kind, creating what is
 * absent and writing the result to the folder cache, which both routes read first.
 * ensure_parent_folder_exists starts at the requested folder and recurses upward through
 * create_and_cache_folder until a cached parent or the root is reached.
 * create_folder_hierarchical_for_media_type goes the other way, from the first segment down, and
 * also asks the service before it creates. Both save a row only after the parent's ids can be
 * read, so parents come before children.
 */
#include "actors/monitoring/folder_actor/remote_folders.hpp"

#include <optional>
#include <string>

#include "http/folders/create.hpp"
#include "http/folders/helpers.hpp"
#include "http/folders/hierarchy.hpp"
#include "http/folders/read.hpp"
#include "shared/utils.hpp"

namespace tovrel::actors::monitoring::folder_actor {
namespace {

namespace repo = database::repositories;
using http::folders::check_folder_exists_in_api;
using http::folders::create_single_folder_for_media;
using http::folders::extract_parent_path_from_current;
using http::folders::folder_creation_guard;
using http::folders::normalize_media_type;
using http::folders::parse_folder_path;

// Called by ensure_parent_folder_exists while it holds the creation guard of this path. The two
// functions recurse into each other, one path level per round, and an empty parent ends the
// recursion. For "a/b/c" with nothing cached, the creations run in the order "a", "a/b", "a/b/c".
std::expected<std::int64_t, std::string> create_and_cache_folder(
    std::string_view target_id, std::string_view target_type, std::string_view folder_path,
    std::string_view media_type, const repo::FolderRemoteIds& known) {
  auto parts = parse_folder_path(folder_path);
  if (!parts) return std::unexpected(std::move(parts.error()));

  // resolve_parent_remote_id: the parent exists first, under its own key.
  std::optional<std::int64_t> parent_id;
  if (!parts->parent.empty()) {
    auto parent = ensure_parent_folder_exists(target_id, target_type, parts->parent, media_type);
    if (!parent) return parent;
    parent_id = *parent;
  }
  // At the root both the parent id and the parent path are passed as absent, not as zero or an
  // empty string.
  auto created = create_single_folder_for_media(
      parent_id, target_id, target_type, media_type, parts->name,
      parts->parent.empty() ? std::nullopt : std::optional<std::string>(parts->parent),
      cached_folder_id(target_id));
  if (!created) return created;

  // The row holds one id per media kind, so the other kind's id is carried over from `known`. With
  // a known video id 7 and a new photo id 12, the save gets photo 12 and video 7.
  const bool photo = normalize_media_type(media_type) == "photo";
  // Read after the parent was ensured above, so an id created during this call is included.
  auto parent_ids = get_parent_folder_ids(target_id, parts->parent);
  if (!parent_ids) return std::unexpected(std::move(parent_ids.error()));
  auto saved = repo::save_folder_to_cache(
      target_id, folder_path, parts->name, photo ? std::optional(*created) : known.photo,
      photo ? known.video : std::optional(*created), parent_ids->photo, parent_ids->video);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return *created;
}

}  // namespace

http::folders::CachedFolderId cached_folder_id(std::string_view target_id) {
  // The lambda owns a copy of the target id, because the view it was given may end before the web
  // client calls it.
  return [target_id = std::string(target_id)](std::string_view local_path,
                                              std::string_view media_type) {
    auto id = repo::get_folder_id_for_path(target_id, local_path, media_type);
    return id ? *id : std::nullopt;
  };
}

// The cache is read once without the guard, which keeps the common case cheap, and again under it.
// The guard then stays held until return, across the creation of missing parents, so a second
// caller for the same path and kind finds the finished id.
std::expected<std::int64_t, std::string> ensure_parent_folder_exists(std::string_view target_id,
                                                                     std::string_view target_type,
                                                                     std::string_view folder_path,
                                                                     std::string_view media_type) {
  const auto cached = [&]() -> std::expected<std::optional<std::int64_t>, std::string> {
    return repo::get_folder_id_for_path(target_id, folder_path, media_type);
  };
  auto first = cached();
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first) return **first;

  const auto guard = folder_creation_guard(target_id, folder_path, media_type);
  // Another caller may have created it while this one waited.
  auto again = cached();
  if (!again) return std::unexpected(std::move(again.error()));
  if (*again) return **again;

  // A row can exist without an id for this kind, for instance when only the other kind was created
  // so far. Its ids are kept in `known` for the later save.
  auto row = repo::get_folder_ids_if_exists(target_id, folder_path);
  if (!row) return std::unexpected(std::move(row.error()));
  repo::FolderRemoteIds known;
  if (*row) {
    known = **row;
  } else {
    auto parts = parse_folder_path(folder_path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto parent_ids = get_parent_folder_ids(target_id, parts->parent);
    if (!parent_ids) return std::unexpected(std::move(parent_ids.error()));
    // The row is written without remote ids before anything is created remotely. If the creation
    // then fails, the row stays, and the next call takes the branch above with both ids absent.
    auto placeholder =
        repo::save_folder_to_cache(target_id, folder_path, parts->name, std::nullopt, std::nullopt,
                                   parent_ids->photo, parent_ids->video);
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
  }

  const auto& id = normalize_media_type(media_type) == "photo" ? known.photo : known.video;
  if (id) return *id;
  return create_and_cache_folder(target_id, target_type, folder_path, media_type, known);
}

// `prefix` is the cleaned path so far and `previous` the remote id of its last segment, which
// becomes the parent of the next creation. The path "a// b /c" is walked as "a", "a/b", "a/b/c",
// since blank segments are skipped and the others trimmed.
std::expected<std::optional<std::int64_t>, std::string> create_folder_hierarchical_for_media_type(
    std::string_view target_id, std::string_view target_type, std::string_view folder_path,
    std::string_view media_type) {
  const bool photo = normalize_media_type(media_type) == "photo";
  std::string prefix;
  std::optional<std::int64_t> previous;
  for (std::string_view rest = folder_path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    // Without a further slash the rest becomes empty, which ends the loop after this segment.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    const std::string segment(shared::trim_whitespace(raw));
    if (segment.empty()) continue;
    prefix = prefix.empty() ? segment : prefix + "/" + segment;

    auto cached = repo::get_folder_id_for_path(target_id, prefix, media_type);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // A cached segment needs no remote call and no save; its id only moves on as the next parent.
    if (*cached) {
      previous = *cached;
      continue;
    }
    const std::string parent_path = extract_parent_path_from_current(prefix);
    std::optional<std::int64_t> id = check_folder_exists_in_api(
        target_id, target_type, segment,
        prefix.find('/') == std::string::npos ? std::nullopt : std::optional(parent_path),
        media_type, cached_folder_id(target_id));
    // Creation happens only when the lookup gave no id; a found folder goes straight to the save
    // below.
    if (!id) {
      auto created = create_single_folder_for_media(
          previous, target_id, target_type, media_type, segment,
          parent_path.empty() ? std::nullopt : std::optional(parent_path),
          cached_folder_id(target_id));
      if (!created) return std::unexpected(std::move(created.error()));
      id = *created;
    }
    auto parent = repo::get_folder_ids_if_exists(target_id, parent_path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // A first segment, or a parent without a row, is saved with both parent ids absent.
    const repo::FolderRemoteIds parent_ids = parent->value_or(repo::FolderRemoteIds{});
    auto saved =
        repo::save_folder_to_cache(target_id, prefix, segment, photo ? id : std::nullopt,
                                   photo ? std::nullopt : id, parent_ids.photo, parent_ids.video);
    if (!saved) return std::unexpected(std::move(saved.error()));
    previous = id;
  }
  return previous;
}

std::expected<repo::FolderRemoteIds, std::string> get_parent_folder_ids(
    std::string_view target_id, std::string_view folder_path) {
  if (folder_path.empty()) return repo::FolderRemoteIds{};
  // A failed row read is not returned as an error here; it falls through to the lookups per kind,
  // whose own errors are returned.
  if (auto row = repo::get_folder_ids_if_exists(target_id, folder_path); row && *row) {
    return **row;
  }
  auto photo = repo::get_folder_id_for_path(target_id, folder_path, "photo");
  if (!photo) return std::unexpected(std::move(photo.error()));
  auto video = repo::get_folder_id_for_path(target_id, folder_path, "video");
  if (!video) return std::unexpected(std::move(video.error()));
  return repo::FolderRemoteIds{*photo, *video};
}

}  // namespace tovrel::actors::monitoring::folder_actor
