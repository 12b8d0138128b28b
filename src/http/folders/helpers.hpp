#pragma once
// Names and paths of the remote folder calls: a tree's endpoint, the media kind word, and the
// split of a relative folder path.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::http::folders {

// "<albuns|events>/<target id>/<fotos|videos>/pastas". The kind and the media kind are compared
// lower-cased: "evento" and "event" list under events, anything else under albuns (an unknown
// kind with a warning); "foto", "fotos", "photo", "video", "videos" are the media kinds.
std::expected<std::string, std::string> build_endpoint(std::string_view target_id,
                                                       std::string_view target_type,
                                                       std::string_view media_type);

// "photo" or "video"; an unknown kind is "photo", with a warning.
std::string normalize_media_type(std::string_view media_type);

struct FolderPathParts {
  std::string name;
  std::string parent;  // empty for a folder at the root
};

// Split at every "/", empty pieces dropped (pieces are not trimmed): the last piece and the
// others joined by "/". No piece left: "Path inválido: <path>".
std::expected<FolderPathParts, std::string> parse_folder_path(std::string_view path);

// The text before the last "/", white space trimmed; empty without a "/".
std::string extract_parent_path_from_current(std::string_view path);

// Equal when only A-Z differ in case (same length in bytes).
bool same_folder_name(std::string_view a, std::string_view b);

}  // namespace tovrel::http::folders
