#pragma once
// Creating an album and copying an album or event on the web service, each registered as a
// local target so it can be monitored at once. One attempt each, no retry.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/errors.hpp"

namespace tovrel::interface::sync {

struct AlbumInfo {
  std::string id;
  std::optional<std::string> title;  // as the service sent it, never a placeholder
  std::string slug;
  std::optional<std::string> categoria;

  nlohmann::ordered_json to_json() const;
};

// Failures of the call are Network errors, a failed local registration a Database error (the
// remote album then stays).
std::expected<AlbumInfo, shared::AppError> create_album(std::optional<std::int32_t> tipo);
std::expected<AlbumInfo, shared::AppError> clone_album(std::string_view album_id);
std::expected<AlbumInfo, shared::AppError> clone_evento(std::string_view evento_id);

}  // namespace tovrel::interface::sync
