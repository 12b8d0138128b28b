/*
 * Turns the web service's JSON for one photo or video into a PhotoSync or VideoSync. Each
 * from_json wraps the value in an ObjectReader, binds the JSON keys to members through
 * RecordFields, and lets finish return either the filled record or an error text. The parse
 * functions start from raw text and hand the work to parse_record for their own type.
 */
#include "shared/remote_media.hpp"

#include <utility>

#include "shared/json.hpp"

namespace tovrel::shared {

std::expected<PhotoSync, std::string> PhotoSync::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct PhotoSync");
  if (!reader) return std::unexpected(std::move(reader.error()));
  PhotoSync p;
  shared::RecordFields f(*reader);
  // The key strings are the names on the wire, so renaming a member must leave them alone. Keys
  // read with optional() fill std::optional members, which start out empty.
  f.required("id", p.id)
      .required("nome", p.nome)
      .required("mini_url", p.mini_url)
      .required("med_url", p.med_url)
      .optional("arquivo_url", p.arquivo_url)
      .optional("id_pasta", p.id_pasta)
      .required("preco_cents", p.preco_cents)
      .required("capa_album", p.capa_album)
      .required("created_at", p.created_at)
      .required("updated_at", p.updated_at);
  return f.finish(std::move(p));
}

std::expected<PhotoSync, std::string> PhotoSync::parse(std::string_view text) {
  return shared::parse_record<PhotoSync>(text);
}

std::expected<VideoSync, std::string> VideoSync::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct VideoSync");
  if (!reader) return std::unexpected(std::move(reader.error()));
  VideoSync v;
  shared::RecordFields f(*reader);
  // The same binding for videos; here arquivo_url is required, while for photos it is optional.
  f.required("id", v.id)
      .required("nome", v.nome)
      .required("arquivo_url", v.arquivo_url)
      .optional("thumbnail_url", v.thumbnail_url)
      .optional("id_pasta", v.id_pasta)
      .required("preco_cents", v.preco_cents)
      .required("processing", v.processing)
      .optional("duracao", v.duracao)
      .required("tamanho", v.tamanho)
      .required("created_at", v.created_at)
      .required("updated_at", v.updated_at);
  return f.finish(std::move(v));
}

std::expected<VideoSync, std::string> VideoSync::parse(std::string_view text) {
  return shared::parse_record<VideoSync>(text);
}

}  // namespace tovrel::shared
