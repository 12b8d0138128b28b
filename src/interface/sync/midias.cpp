/*
 * Serves pages of a target's photos or videos from the local cache, fetching from the web service
 * when needed, and answers whether a file name is already cached. Both page functions run the same
 * template, cached_page, with a kind type that supplies the fetch, store and read calls. Fetched
 * items are not returned directly: they are stored first and the page is then read from the cache.
 * The name lookup is separate and never contacts the service.
 */
#include "interface/sync/midias.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/repositories/targets.hpp"
#include "http/targets/media_page.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::sync {
namespace {

constexpr std::string_view kLog = "app::interface::sync::midias";
constexpr auto kSlowLookup = std::chrono::milliseconds(50);

namespace repo = database::repositories;
using shared::AppError;

// The photo side of cached_page. VideoKind must offer the same member names, and in each kind the
// items that fetch returns must be what store accepts.
struct PhotoKind {
  using Item = repo::CachedPhotoItem;
  static constexpr std::string_view media = "photo";
  static constexpr std::string_view refresh_log =
      "Cache de fotos vazio com total>0; forçando refresh da página";

  static auto fetch(const MediaPageRequest& r, std::optional<std::int64_t> folder) {
    return http::targets::get_photos_page(r.target_id, r.target_type, folder,
                                          static_cast<std::int32_t>(r.page),
                                          static_cast<std::int32_t>(r.per_page));
  }
  static auto store(std::string_view target, std::vector<repo::PhotoSync> items) {
    return repo::sync_photos(target, std::move(items));
  }
  static auto read(const MediaPageRequest& r, std::optional<std::int64_t> folder) {
    return repo::get_cached_photos_page(r.target_id, folder, r.page, r.per_page);
  }
};

struct VideoKind {
  using Item = repo::CachedVideoItem;
  static constexpr std::string_view media = "video";
  static constexpr std::string_view refresh_log =
      "Cache de vídeos vazio com total>0; forçando refresh da página";

  static auto fetch(const MediaPageRequest& r, std::optional<std::int64_t> folder) {
    return http::targets::get_videos_page(r.target_id, r.target_type, folder,
                                          static_cast<std::int32_t>(r.page),
                                          static_cast<std::int32_t>(r.per_page));
  }
  static auto store(std::string_view target, std::vector<repo::VideoSync> items) {
    return repo::sync_videos(target, std::move(items));
  }
  static auto read(const MediaPageRequest& r, std::optional<std::int64_t> folder) {
    return repo::get_cached_videos_page(r.target_id, folder, r.page, r.per_page);
  }
};

template <class K>
std::expected<MediaPage<typename K::Item>, AppError> cached_page(const MediaPageRequest& r) {
  // The fetch, the expiry check, the estimate and the cache read all take this one value, so 0, -3
  // and none mean the same root in each of them.
  const std::optional<std::int64_t> folder =
      r.folder_id && *r.folder_id > 0 ? r.folder_id : std::nullopt;
  // A real name stored by the lists must not become "Target".
  if (auto registered =
          shared::as_database_error(repo::register_target(r.target_id, r.target_type, "Target"));
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }

  // Set when this call fetches up front. A forced refresh skips the expiry query, and the flag
  // later prevents a second fetch of the same page.
  bool refreshed = r.force_refresh;
  if (!refreshed) {
    auto stale = shared::as_database_error(
        repo::is_media_cache_expired(r.target_id, K::media, folder, kMediaCacheFreshMinutes));
    if (!stale) return std::unexpected(std::move(stale.error()));
    refreshed = *stale;
  }
  // A failed fetch is a Network error, a failed store a Database error. Either one ends the whole
  // call, even when older rows are cached.
  const auto refresh = [&]() -> std::expected<void, AppError> {
    auto fetched = K::fetch(r, folder);
    if (!fetched) return std::unexpected(AppError::network(std::move(fetched.error())));
    auto stored = shared::as_database_error(K::store(r.target_id, std::move(fetched->items)));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  };
  if (refreshed) {
    if (auto done = refresh(); !done) return std::unexpected(std::move(done.error()));
  }

  auto estimate = shared::as_database_error(
      repo::get_target_media_total_estimate(r.target_id, K::media, folder));
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  // A missing estimate counts as 0, which also rules out the retry below.
  const std::int64_t total = estimate->value_or(0);

  auto items = shared::as_database_error(K::read(r, folder));
  if (!items) return std::unexpected(std::move(items.error()));
  // Covers a cache that is fresh but lacks this page, say page 3 with a total of 120. The page is
  // fetched once and read again; a second empty read is returned as it is.
  if (items->empty() && total > 0 && !refreshed) {
    telemetry::info(
        kLog, K::refresh_log,
        {{"target_id", r.target_id},
         {"folder_id", telemetry::DebugValue{folder ? fmt::format("Some({})", *folder) : "None"}},
         {"page", r.page}});
    if (auto done = refresh(); !done) return std::unexpected(std::move(done.error()));
    items = shared::as_database_error(K::read(r, folder));
    if (!items) return std::unexpected(std::move(items.error()));
  }
  return MediaPage<typename K::Item>{std::move(*items), total};
}

}  // namespace

std::expected<MediaPage<repo::CachedPhotoItem>, AppError> get_cached_photos_page(
    const MediaPageRequest& request) {
  return cached_page<PhotoKind>(request);
}

std::expected<MediaPage<repo::CachedVideoItem>, AppError> get_cached_videos_page(
    const MediaPageRequest& request) {
  return cached_page<VideoKind>(request);
}

std::expected<std::vector<repo::TargetMidia>, AppError> get_target_midias(
    std::string_view target_id) {
  return shared::as_database_error(repo::get_target_midias(target_id));
}

// Keeps the last part that is neither empty nor ".", then cuts at its last dot: "a/b.tar.gz" gives
// "b.tar", "a/b/" gives "b", ".env" stays ".env", and "a/.." comes back whole.
std::string file_name_stem(std::string_view file_name) {
  std::string_view last;
  std::size_t start = 0;
  // The bound includes size() for a trailing "/": in "a/" the second pass starts at 2, sees an
  // empty part and leaves last at "a".
  while (start <= file_name.size()) {
    const std::size_t slash = file_name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? file_name.size() : slash;
    const std::string_view part = file_name.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::string(file_name);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::expected<bool, AppError> file_exists_in_target(std::string_view target_id,
                                                    std::string_view file_name,
                                                    std::optional<std::int64_t> folder_id,
                                                    const runtime::MonotonicClock& clock) {
  const auto started = clock();
  const std::string stem = file_name_stem(file_name);
  auto found = shared::as_database_error(
      repo::has_cached_name(target_id, folder_id.value_or(0), file_name, stem));
  if (!found) return found;
  // The time covers the stem and the query. Exactly 50 ms is not reported, and a failed lookup has
  // already returned.
  if (const auto took = clock() - started; took > kSlowLookup) {
    telemetry::warn(kLog, "[Database] file_exists_in_target demorou mais de 50ms",
                    {{"target_id", target_id},
                     {"file_name", file_name},
                     {"duration_ms", runtime::whole_ms(took)},
                     {"exists", *found}});
  }
  return found;
}

}  // namespace tovrel::interface::sync
