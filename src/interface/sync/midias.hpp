#pragma once
// The cached remote media of a target: pages served from the cache and refreshed from the web
// service when stale, asked for or seemingly incomplete; the cached rows and a name lookup.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/target_midias.hpp"
#include "runtime/clock.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::sync {

inline constexpr std::int64_t kMediaCacheFreshMinutes = 15;

template <class Item>
struct MediaPage {
  std::vector<Item> items;
  std::int64_t total = 0;  // the cache's estimate, not the page's length

  nlohmann::ordered_json to_json() const {
    auto list = nlohmann::ordered_json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    nlohmann::ordered_json j;
    j["items"] = std::move(list);
    j["total"] = total;
    return j;
  }
};

struct MediaPageRequest {
  std::string target_id;
  std::string target_type;
  std::optional<std::int64_t> folder_id;  // none, 0 or negative: the root
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  bool force_refresh = false;
};

// A target met here for the first time is registered as "Target"; a stored name stays.
std::expected<MediaPage<database::repositories::CachedPhotoItem>, shared::AppError>
get_cached_photos_page(const MediaPageRequest& request);
std::expected<MediaPage<database::repositories::CachedVideoItem>, shared::AppError>
get_cached_videos_page(const MediaPageRequest& request);

std::expected<std::vector<database::repositories::TargetMidia>, shared::AppError> get_target_midias(
    std::string_view target_id);

// The last "/" part of the name up to its last "." (the whole part when its only "." leads);
// the whole name when it has no last part.
std::string file_name_stem(std::string_view file_name);

// Whether the folder (none: the root, 0; a given id is used as is) holds the name or its stem.
std::expected<bool, shared::AppError> file_exists_in_target(
    std::string_view target_id, std::string_view file_name, std::optional<std::int64_t> folder_id,
    const runtime::MonotonicClock& clock = runtime::steady_now);

}  // namespace tovrel::interface::sync
