// The IPC rows of this command area (see interface/ipc/command_table.hpp for how to add one).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "interface/ipc/commands.hpp"
#include "interface/sync/albums.hpp"
#include "interface/sync/folders.hpp"
#include "interface/sync/midias.hpp"
#include "interface/sync/targets.hpp"

namespace tovrel::interface {
namespace {

// The two cached-page rows read the same arguments.
template <class Page>
void add_page_row(ipc::CommandTable& table, std::string name, Page page) {
  // Page is whatever can be called with a MediaPageRequest; the rows below pass function pointers.
  // It is captured by value because the stored handler outlives this function.
  table.add(
      std::move(name), ipc::RunMode::Async,
      {"targetId", "targetType", "folderId", "page", "perPage", "forceRefresh"},
      [page](std::string target_id, std::string target_type, std::optional<std::int64_t> folder_id,
             std::int64_t page_number, std::int64_t per_page, std::optional<bool> force_refresh) {
        // The values are given by position. The page number and the page size are both 64-bit
        // integers, so swapping them would compile and ask for the wrong page. Both are passed on
        // as received, and only a missing forceRefresh gets a value, false.
        return page(sync::MediaPageRequest{std::move(target_id), std::move(target_type), folder_id,
                                           page_number, per_page, force_refresh.value_or(false)});
      });
}

}  // namespace

// Adds one row for each command of this area: its name, its run mode, its argument names and the
// handler. The argument names stand in the same order as the handler's parameters, so adding,
// removing or moving one means changing both lists together. The handlers hold no logic of their
// own; they pass the values to the sync functions and return what those answer.
void register_sync_commands(ipc::CommandTable& table) {
  using ipc::RunMode;
  namespace repo = database::repositories;
  using std::optional;
  using std::string;

  // Albums and events on the web service.
  table.add("create_album", RunMode::Async, {"tipo"},
            [](optional<std::int32_t> tipo) { return sync::create_album(tipo); });
  // clone_album takes a view of the handler's own string. That is valid because the call finishes,
  // and returns strings of its own, before album_id is destroyed.
  table.add("clone_album", RunMode::Async, {"albumId"},
            [](string album_id) { return sync::clone_album(album_id); });
  table.add("clone_evento", RunMode::Async, {"eventoId"},
            [](string evento_id) { return sync::clone_evento(evento_id); });

  // The cached remote folder map.
  table.add("cache_folders", RunMode::Async, {"targetId", "targetType", "mediaType", "folders"},
            [](string target_id, string /*target_type*/, string media_type,
               sync::FolderEntryList folders) {
              // The target type is accepted but not passed on. Its unnamed parameter holds the
              // second place, so that media_type and folders still line up with their names.
              return sync::cache_folders(target_id, media_type, folders);
            });
  table.add("get_cached_folders", RunMode::Async, {"targetId", "mediaType"},
            [](string target_id, string media_type) {
              return sync::get_cached_folders(target_id, media_type);
            });
  table.add("get_target_folders", RunMode::Async, {"targetId"},
            [](string target_id) { return sync::get_target_folders(target_id); });
  // All three arguments are strings, so the compiler would not notice localPath and mediaType
  // changing places.
  table.add("get_folder_id_for_path", RunMode::Async, {"targetId", "localPath", "mediaType"},
            [](string target_id, string local_path, string media_type) {
              return sync::get_folder_id_for_path(target_id, local_path, media_type);
            });
  // The age limit is a plain integer, not an optional, so no default is filled in here: the caller
  // decides how many minutes count as fresh.
  table.add("is_folder_cache_expired", RunMode::Async, {"targetId", "maxAgeMinutes"},
            [](string target_id, std::int64_t max_age_minutes) {
              return sync::is_folder_cache_expired(target_id, max_age_minutes);
            });
  // Clears the folders of one target, while the row below takes no arguments and covers all
  // targets.
  table.add("clear_folder_cache", RunMode::Async, {"targetId"},
            [](string target_id) { return sync::clear_folder_cache(target_id); });
  table.add("clear_all_folder_cache", RunMode::Async,
            [] { return sync::clear_all_folder_cache(); });

  // Local subfolders.
  table.add("discover_subfolders", RunMode::Async, {"rootPath", "maxDepth"},
            [](string root_path, optional<std::uint32_t> max_depth) {
              // A missing maxDepth is passed on as an empty optional, which leaves the choice of
              // depth to discover_subfolders.
              return sync::discover_subfolders(root_path, max_depth);
            });
  // Only the folder list reaches register_folders. The unnamed parameters keep the four places
  // matched to the argument names, and the list is moved because the handler has no further use
  // for it.
  table.add(
      "register_folders", RunMode::Async, {"targetId", "targetType", "folders", "mediaType"},
      [](string /*target_id*/, string /*target_type*/, std::vector<sync::DiscoveredFolder> folders,
         string /*media_type*/) { return sync::register_folders(std::move(folders)); });

  // The cached remote media.
  add_page_row(table, "get_cached_photos_page", &sync::get_cached_photos_page);
  // Differs from the photo row only in its name and function; a change to add_page_row affects
  // both.
  add_page_row(table, "get_cached_videos_page", &sync::get_cached_videos_page);
  table.add("get_target_midias", RunMode::Async, {"targetId"},
            [](string target_id) { return sync::get_target_midias(target_id); });
  // folderId may be left out, and the empty optional is handed on as it is, not replaced by a
  // number such as 0.
  table.add("file_exists_in_target", RunMode::Async, {"targetId", "fileName", "folderId"},
            [](string target_id, string file_name, optional<std::int64_t> folder_id) {
              return sync::file_exists_in_target(target_id, file_name, folder_id);
            });

  // Targets and the copies the interface pushes.
  table.add("ensure_target_exists", RunMode::Async,
            {"targetId", "targetType", "targetName", "slug"},
            [](string target_id, string target_type, string target_name, optional<string> slug) {
              // Only the slug is optional here; the id, type and name are plain strings.
              return sync::ensure_target_exists(target_id, target_type, target_name, slug);
            });
  table.add("get_target_from_cache", RunMode::Async, {"targetId"},
            [](string target_id) { return sync::get_target_from_cache(target_id); });
  // The stats arrive as one structured argument whose shape is set by StatsSync, so changing that
  // type changes what the interface has to send.
  table.add("sync_target_stats", RunMode::Async, {"targetId", "stats"},
            [](string target_id, repo::sync::StatsSync stats) {
              return sync::sync_target_stats(target_id, stats);
            });
  table.add("sync_target_photos", RunMode::Async, {"targetId", "photos"},
            [](string target_id, std::vector<repo::PhotoSync> photos) {
              // The list is the handler's own copy of the argument, so it can be moved on without
              // copying each photo.
              return sync::sync_target_photos(target_id, std::move(photos));
            });
  // Same shape as the photo row, but the elements are VideoSync, so the two lists are not
  // interchangeable.
  table.add("sync_target_videos", RunMode::Async, {"targetId", "videos"},
            [](string target_id, std::vector<repo::VideoSync> videos) {
              return sync::sync_target_videos(target_id, std::move(videos));
            });
}

}  // namespace tovrel::interface
