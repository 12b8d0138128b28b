/*
 * Walks a remote folder page by page through fetch_media_page and gathers the item names into one
 * list. One query object carries the position: only its page number changes between requests,
 * starting at 1. Each request is retried on its own, and a page that still fails discards the
 * names gathered so far. The photo and video entry points differ only in the media kind they pass.
 */
#include "http/targets/folder_media.hpp"

#include <utility>

#include "telemetry/log.hpp"

namespace tovrel::http::targets {
namespace {

constexpr std::string_view kTarget = "app::http::targets";

}  // namespace

std::expected<std::vector<std::string>, std::string> list_folder_media(
    std::string_view target_type, std::string_view target_id, MediaKind kind,
    std::optional<std::int64_t> folder_id, const FolderListingSettings& settings) {
  const std::string_view operation =
      kind == MediaKind::Photo ? "get_photos_from_folder" : "get_videos_from_folder";
  MediaPageQuery query{std::string(target_id), std::string(target_type), kind, folder_id, 1,
                       settings.page_size,     settings.timeout};
  std::vector<std::string> names;
  while (true) {
    auto page = fetch_media_page(query, operation);
    if (!page) return std::unexpected(std::move(page.error()));
    // The end tests count the raw items: a nameless item must not end the listing early.
    const std::size_t raw = page->items.size();
    if (raw == 0) break;
    for (auto& item : media_items(*page)) names.push_back(std::move(item.nome));
    const auto last = page->meta.last_page;
    // A last page of 0 or below counts as absent, and the page length decides: with page_size 200,
    // 200 raw items ask for another page and 199 end the listing.
    if (last && *last > 0) {
      if (query.page >= *last) break;
    } else if (raw < static_cast<std::size_t>(settings.page_size)) {
      break;
    }
    ++query.page;
    // Reached only when another page is wanted. With max_pages 3, pages 1 and 2 are read and their
    // names are returned as a success, with just the warning to mark the cut.
    if (query.page >= settings.max_pages) {
      telemetry::warn(kTarget,
                      "[Targets] paginação atingiu o teto defensivo; lista pode estar truncada",
                      {{"target_id", target_id}, {"pages", settings.max_pages}});
      break;
    }
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> get_photos_from_folder(
    std::string_view target_type, std::string_view target_id, std::optional<std::int64_t> folder_id,
    const FolderListingSettings& settings) {
  return list_folder_media(target_type, target_id, MediaKind::Photo, folder_id, settings);
}

std::expected<std::vector<std::string>, std::string> get_videos_from_folder(
    std::string_view target_type, std::string_view target_id, std::optional<std::int64_t> folder_id,
    const FolderListingSettings& settings) {
  return list_folder_media(target_type, target_id, MediaKind::Video, folder_id, settings);
}

}  // namespace tovrel::http::targets
