/*
 * Builds the path of one listing page, requests it with retries and turns the reply into records.
 * fetch_media_page settles the path once, then runs page_attempt through the retry loop;
 * read_media_page peels the reply down to raw items and meta. The record readers work on that raw
 * page afterwards, so an unreadable item never causes a retry. Failures travel as plain strings,
 * and their text is what the retry loop judges.
 */
#include "http/targets/media_page.hpp"

#include <utility>

#include "http/client.hpp"
#include "http/retry.hpp"
#include "modules/auth/token.hpp"

namespace tovrel::http::targets {
namespace {

constexpr std::string_view kNoData = "Estrutura de resposta inválida: falta 'data'";
constexpr std::string_view kNoItems = "Estrutura de resposta inválida: falta 'data' array";

// Makes one request with no retry of its own. Each failure is returned as text, which
// after_failure tests to choose between waiting and giving up.
std::expected<RawMediaPage, std::string> page_attempt(
    const std::string& path, std::optional<std::chrono::milliseconds> timeout) {
  auto token = modules::auth::get_token();
  if (!token) return std::unexpected(token.error());
  // A client of its own per attempt: no connection outlives one page request.
  auto client = Client::create(listing_client_settings());
  if (!client) return std::unexpected("Erro ao criar client: " + client.error());

  auto request = api_request(Method::Get, path, *token);
  request.timeout = timeout;
  auto sent = (*client)->send(request);
  if (!sent) return std::unexpected("GET " + path + ": " + sent.error().text);
  // Checked before body_error, so a failed status is reported as such even when its body could not
  // be read.
  if (!is_success(sent->status)) {
    return std::unexpected("GET " + path + ": status " + status_line(sent->status));
  }
  if (sent->body_error) return std::unexpected("Parse JSON: " + *sent->body_error);
  return read_media_page(sent->body);
}

// Reads each raw item, drops those that fail and converts the rest, so the result may be shorter
// than page.items. Code that decides whether more pages follow must count page.items instead.
template <class T, class Read, class Convert>
std::vector<T> readable(const RawMediaPage& page, Read read, Convert convert) {
  std::vector<T> out;
  out.reserve(page.items.size());
  for (const auto& raw : page.items) {
    if (auto item = read(raw)) out.push_back(convert(std::move(*item)));
  }
  return out;
}

template <class T, class Records>
std::expected<SyncPage<T>, std::string> sync_page(MediaPageQuery query,
                                                  std::string_view operation_name,
                                                  Records records) {
  auto page = fetch_media_page(query, operation_name);
  if (!page) return std::unexpected(std::move(page.error()));
  // total is the meta's own figure and is not lowered for items left out: 50 raw items with 2
  // unreadable give 48 records and the same total.
  return SyncPage<T>{records(*page), page->meta.total};
}

}  // namespace

// Target "9" of type "evento", videos, no folder, page 1 of 50 gives
// "events/9/videos/listar?page=1&perPage=50". Only the presence of folder_id is tested, so a
// present 0 is still written as "/0".
std::expected<std::string, std::string> media_page_path(const MediaPageQuery& query) {
  auto id = path_segment(query.target_id);
  if (!id) return std::unexpected(std::move(id.error()));
  std::string path = query.target_type == "evento" ? "events/" : "albuns/";
  path += *id;
  path += query.kind == MediaKind::Photo ? "/fotos/listar" : "/videos/listar";
  if (query.folder_id) path += "/" + std::to_string(*query.folder_id);
  path += "?page=" + std::to_string(query.page) + "&perPage=" + std::to_string(query.per_page);
  return path;
}

std::expected<RawMediaPage, std::string> read_media_page(std::string_view body) {
  nlohmann::json reply;
  try {
    // A plain reading: a repeated key keeps its last value.
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Parse JSON: ") + e.what());
  }

  nlohmann::json page;
  const auto success = reply.is_object() ? reply.find("success") : reply.end();
  // is_boolean must come before get<bool>, which throws on other types, here outside the try.
  // {"success":true,"data":{"data":[]}} is unwrapped once; {"data":[]}, or a reply whose success
  // is the text "true", is taken as the page itself.
  if (reply.is_object() && success != reply.end() && success->is_boolean() &&
      success->get<bool>()) {
    const auto data = reply.find("data");
    if (data == reply.end()) return std::unexpected(std::string(kNoData));
    page = std::move(*data);
  } else {
    page = std::move(reply);
  }

  if (!page.is_object()) return std::unexpected(std::string(kNoItems));
  const auto items = page.find("data");
  if (items == page.end() || !items->is_array()) return std::unexpected(std::string(kNoItems));
  RawMediaPage out;
  out.items = std::move(*items);
  if (const auto meta = page.find("meta"); meta != page.end()) {
    // An unreadable meta does not fail the page: last_page stays absent, so list_folder_media
    // falls back to the page length.
    if (auto read = read_pagination_meta(*meta)) out.meta = *read;
  }
  return out;
}

std::expected<RawMediaPage, std::string> fetch_media_page(const MediaPageQuery& query,
                                                          std::string_view operation_name) {
  // A refused id fails before the first attempt.
  auto path = media_page_path(query);
  if (!path) return std::unexpected(std::move(path.error()));
  // Three retries make up to four requests. The lambda may hold references because the loop ends
  // before this function returns.
  return retry_with_backoff([&] { return page_attempt(*path, query.timeout); }, 3, operation_name);
}

std::vector<shared::PhotoSync> photo_records(const RawMediaPage& page) {
  return readable<shared::PhotoSync>(page, &read_photo_item, &to_photo_sync);
}

std::vector<shared::VideoSync> video_records(const RawMediaPage& page) {
  return readable<shared::VideoSync>(page, &read_video_item, &to_video_sync);
}

std::vector<MediaItem> media_items(const RawMediaPage& page) {
  return readable<MediaItem>(page, &read_media_item, [](MediaItem item) { return item; });
}

std::expected<SyncPage<shared::PhotoSync>, std::string> get_photos_page(
    std::string_view target_id, std::string_view target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page) {
  return sync_page<shared::PhotoSync>({std::string(target_id), std::string(target_type),
                                       MediaKind::Photo, folder_id, page, per_page},
                                      "get_photos_page", &photo_records);
}

std::expected<SyncPage<shared::VideoSync>, std::string> get_videos_page(
    std::string_view target_id, std::string_view target_type, std::optional<std::int64_t> folder_id,
    std::int32_t page, std::int32_t per_page) {
  return sync_page<shared::VideoSync>({std::string(target_id), std::string(target_type),
                                       MediaKind::Video, folder_id, page, per_page},
                                      "get_videos_page", &video_records);
}

}  // namespace tovrel::http::targets
