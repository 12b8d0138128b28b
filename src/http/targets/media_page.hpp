#pragma once
// One page of a target folder's remote photos or videos. The page request is shared: the
// cached-page commands read its items as photo or video records, the remote folder actors as
// bare names; both see every raw item, readable or not, and the page meta.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/targets/records.hpp"

namespace tovrel::http::targets {

enum class MediaKind { Photo, Video };

struct MediaPageQuery {
  std::string target_id;
  std::string target_type;  // exactly "evento" lists under events/, anything else under albuns/
  MediaKind kind = MediaKind::Photo;
  std::optional<std::int64_t> folder_id;  // absent: the target's root folder
  std::int32_t page = 1;
  std::int32_t per_page = 50;
  std::optional<std::chrono::milliseconds> timeout{};  // absent: the listing client's own total
};

// The page's items as sent (an array, unreadable ones included) and its meta (total 0 and no
// last page when the meta is missing or unreadable).
struct RawMediaPage {
  nlohmann::json items = nlohmann::json::array();
  PaginationMeta meta;
};

template <class T>
struct SyncPage {
  std::vector<T> items;
  std::int64_t total = 0;
};

// "albuns/7/fotos/listar/55?page=2&perPage=50"; the target id as one path segment.
std::expected<std::string, std::string> media_page_path(const MediaPageQuery& query);

// A 2xx body: the envelope is unwrapped only when "success" is the boolean true.
std::expected<RawMediaPage, std::string> read_media_page(std::string_view body);

// One page, retried under `operation_name` (3 retries); every attempt reads the token and
// builds its own client.
std::expected<RawMediaPage, std::string> fetch_media_page(const MediaPageQuery& query,
                                                          std::string_view operation_name);

// The readable items in order; unreadable ones are left out.
std::vector<shared::PhotoSync> photo_records(const RawMediaPage& page);
std::vector<shared::VideoSync> video_records(const RawMediaPage& page);
std::vector<MediaItem> media_items(const RawMediaPage& page);

// Retried as "get_photos_page" / "get_videos_page".
std::expected<SyncPage<shared::PhotoSync>, std::string> get_photos_page(
    std::string_view target_id, std::string_view target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page);
std::expected<SyncPage<shared::VideoSync>, std::string> get_videos_page(
    std::string_view target_id, std::string_view target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page);

}  // namespace tovrel::http::targets
