/*
 * Turns album reply bodies into structs. Both body parsers run the text through
 * shared::parse_strict, open the top-level value with RecordFields and hand the nested album to
 * read_album, so an album's fields are read in one place whichever call returned it. The first
 * step that fails gives its message back as the error.
 */
#include "http/albums.hpp"

#include "shared/json.hpp"

namespace tovrel::http::albums {

std::expected<AlbumApiResponse, std::string> read_album(const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct AlbumApiResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  AlbumApiResponse album;
  fields->required("id", album.id)
      .optional("title", album.title)
      .required("slug", album.slug)
      .optional("type", album.type)
      .optional("categoria", album.categoria);
  return fields->finish(std::move(album));
}

std::expected<CreateAlbumResponse, std::string> parse_create_album_response(std::string_view body) {
  auto parsed = shared::parse_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto fields = shared::RecordFields::from(*parsed, "struct CreateAlbumResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  CreateAlbumResponse reply;
  fields->required("data", reply.data, &read_album);
  return fields->finish(std::move(reply));
}

std::expected<ApiResponse, std::string> parse_clone_response(std::string_view body) {
  auto parsed = shared::parse_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto fields = shared::RecordFields::from(*parsed, "struct ApiResponse");
  if (!fields) return std::unexpected(std::move(fields.error()));
  ApiResponse reply;
  // Both names go in one call because they stand for the same field: {"data": {...}} fills
  // reply.album just as {"album": {...}} does.
  fields->optional({"album", "data"}, reply.album, &read_album);
  return fields->finish(std::move(reply));
}

}  // namespace tovrel::http::albums
