#pragma once
// Replies of the album calls: the created album, and the clone envelope whose album stands under
// "album" or, under its second name, "data". The reader's message is the whole error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::http::albums {

struct AlbumApiResponse {
  std::string id;  // a JSON string on the wire
  std::optional<std::string> title;
  std::string slug;
  std::optional<std::string> type;
  std::optional<std::string> categoria;
};

struct CreateAlbumResponse {
  AlbumApiResponse data;
};

// The clone reply; no album when the key is absent or null.
struct ApiResponse {
  std::optional<AlbumApiResponse> album;
};

std::expected<AlbumApiResponse, std::string> read_album(const nlohmann::json& value);

std::expected<CreateAlbumResponse, std::string> parse_create_album_response(std::string_view body);
std::expected<ApiResponse, std::string> parse_clone_response(std::string_view body);

}  // namespace tovrel::http::albums
