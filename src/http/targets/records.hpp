#pragma once
// The web service's remote media records: one photo or video of a listing page, its price, the
// page meta and a bare name; and their conversion into the remote media cache's records.
// Keys not listed are ignored; a record may also come as an array of its values in field order.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shared/remote_media.hpp"

namespace tovrel::http::targets {

struct MoneyResource {
  double default_value = 0;  // "default": the price in currency units
};

struct PhotoApiItem {
  std::int64_t id = 0;
  std::string nome;
  std::string mini_url;
  std::string med_url;
  std::optional<std::string> arquivo_url;
  std::optional<MoneyResource> preco;
  bool capa_album = false;
  std::optional<std::int64_t> id_pasta;
  std::string created_at;
  std::string updated_at;
};

struct VideoApiItem {
  std::int64_t id = 0;
  std::string nome;
  std::string arquivo_url;
  std::optional<std::string> thumbnail_url;
  std::optional<MoneyResource> preco;
  std::optional<std::int64_t> duracao;
  std::int64_t tamanho = 0;
  std::optional<std::int64_t> id_pasta;
  bool processing = false;
  std::string created_at;
  std::string updated_at;
};

struct PaginationMeta {
  std::optional<std::int32_t> last_page;
  std::int32_t total = 0;
};

// An item read for its name only: "nome", or "nome_arquivo" in its place (not both).
struct MediaItem {
  std::string nome;
};

// The reader's message when the value is not such a record.
std::expected<MoneyResource, std::string> read_money(const nlohmann::json& value);
std::expected<PhotoApiItem, std::string> read_photo_item(const nlohmann::json& value);
std::expected<VideoApiItem, std::string> read_video_item(const nlohmann::json& value);
std::expected<PaginationMeta, std::string> read_pagination_meta(const nlohmann::json& value);
std::expected<MediaItem, std::string> read_media_item(const nlohmann::json& value);

// default x 100 rounded half away from zero, saturated to the 64-bit range; 0 without a price.
std::int64_t price_cents(const std::optional<MoneyResource>& price);

shared::PhotoSync to_photo_sync(PhotoApiItem item);
shared::VideoSync to_video_sync(VideoApiItem item);

}  // namespace tovrel::http::targets
