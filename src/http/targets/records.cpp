/*
 * Reads the service's JSON media records and converts them into the cache's records. Each reader
 * opens the value with RecordFields, names its fields in a chain and lets finish answer with
 * either the record or an error text. The two conversions then take a read item, move its strings
 * across and normalise its folder id and price. Photos and videos share read_money,
 * positive_folder and price_cents, so a change there affects both.
 */
#include "http/targets/records.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "shared/json.hpp"

namespace tovrel::http::targets {
namespace {

// A remote folder id of 0 or below names no folder.
std::optional<std::int64_t> positive_folder(std::optional<std::int64_t> id) {
  // 55 passes; 0 and -1 become absent, so the records built here have a single form for "no
  // folder".
  if (id && *id > 0) return id;
  return std::nullopt;
}

}  // namespace

std::expected<MoneyResource, std::string> read_money(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct MoneyResource");
  if (!fields) return std::unexpected(std::move(fields.error()));
  MoneyResource money;
  fields->defaulted("default", money.default_value);
  return fields->finish(money);
}

std::expected<PhotoApiItem, std::string> read_photo_item(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct PhotoApiItem");
  if (!fields) return std::unexpected(std::move(fields.error()));
  PhotoApiItem item;
  // The header lets a record come as an array of values in field order, so the order of these
  // calls matters. preco is itself a record, read through read_money.
  fields->defaulted("id", item.id)
      .defaulted("nome", item.nome)
      .defaulted("mini_url", item.mini_url)
      .defaulted("med_url", item.med_url)
      .optional("arquivo_url", item.arquivo_url)
      .optional("preco", item.preco, &read_money)
      .defaulted("capa_album", item.capa_album)
      .optional("id_pasta", item.id_pasta)
      .defaulted("created_at", item.created_at)
      .defaulted("updated_at", item.updated_at);
  return fields->finish(std::move(item));
}

std::expected<VideoApiItem, std::string> read_video_item(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct VideoApiItem");
  if (!fields) return std::unexpected(std::move(fields.error()));
  VideoApiItem item;
  fields->defaulted("id", item.id)
      .defaulted("nome", item.nome)
      .defaulted("arquivo_url", item.arquivo_url)
      .optional("thumbnail_url", item.thumbnail_url)
      .optional("preco", item.preco, &read_money)
      .optional("duracao", item.duracao)
      .defaulted("tamanho", item.tamanho)
      .optional("id_pasta", item.id_pasta)
      .defaulted("processing", item.processing)
      .defaulted("created_at", item.created_at)
      .defaulted("updated_at", item.updated_at);
  return fields->finish(std::move(item));
}

std::expected<PaginationMeta, std::string> read_pagination_meta(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct PaginationMeta");
  if (!fields) return std::unexpected(std::move(fields.error()));
  PaginationMeta meta;
  // An absent last_page stays distinct from a number, which lets the listing choose another end
  // test.
  fields->optional("last_page", meta.last_page).defaulted("total", meta.total);
  return fields->finish(meta);
}

std::expected<MediaItem, std::string> read_media_item(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct MediaItem");
  if (!fields) return std::unexpected(std::move(fields.error()));
  MediaItem item;
  // Either key fills the name. An item that fails here is left out by media_items but still counts
  // among the raw items.
  fields->required({"nome", "nome_arquivo"}, item.nome);
  return fields->finish(std::move(item));
}

// Turns a price into whole cents: 0.29 x 100 is 28.999999999999996 as a double and rounds to 29. A
// missing price and a price of 0 both give 0, so the result cannot tell them apart.
std::int64_t price_cents(const std::optional<MoneyResource>& price) {
  if (!price) return 0;
  // llround is undefined outside the range, so clamp first; 2^63 is exact as a double.
  constexpr double kLimit = 9223372036854775808.0;
  const double cents = price->default_value * 100.0;
  // NaN compares false with both limits and would reach llround, so it is caught first.
  if (std::isnan(cents)) return 0;
  // The test needs >= because 2^63 itself is one past the largest 64-bit value.
  if (cents >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (cents <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return std::llround(cents);
}

// Takes the item by value so that its strings can be moved instead of copied.
shared::PhotoSync to_photo_sync(PhotoApiItem item) {
  shared::PhotoSync out;
  out.id = item.id;
  out.nome = std::move(item.nome);
  out.mini_url = std::move(item.mini_url);
  out.med_url = std::move(item.med_url);
  out.arquivo_url = std::move(item.arquivo_url);
  out.id_pasta = positive_folder(item.id_pasta);
  out.preco_cents = price_cents(item.preco);
  out.capa_album = item.capa_album;
  out.created_at = std::move(item.created_at);
  out.updated_at = std::move(item.updated_at);
  return out;
}

shared::VideoSync to_video_sync(VideoApiItem item) {
  shared::VideoSync out;
  out.id = item.id;
  out.nome = std::move(item.nome);
  out.arquivo_url = std::move(item.arquivo_url);
  out.thumbnail_url = std::move(item.thumbnail_url);
  out.id_pasta = positive_folder(item.id_pasta);
  out.preco_cents = price_cents(item.preco);
  out.processing = item.processing;
  out.duracao = item.duracao;
  out.tamanho = item.tamanho;
  out.created_at = std::move(item.created_at);
  out.updated_at = std::move(item.updated_at);
  return out;
}

}  // namespace tovrel::http::targets
