/*
 * Builds the endpoint of a folder tree, maps media words and splits or compares folder names, all
 * without state of its own. The endpoint is joined from a target word, an id and a media word, and
 * it fails when the media word or the id is refused. An unknown target kind falls back with a
 * warning instead.
 */
#include "http/folders/helpers.hpp"

#include <algorithm>
#include <vector>

#include "http/client.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http::folders {
namespace {

constexpr std::string_view kTarget = "app::http::folders::helpers";

std::string_view target_segment(std::string_view target_type) {
  // The lower-cased copy dies on return, but the returned views point at string literals and stay
  // valid.
  const std::string kind = shared::to_lower_unicode(target_type);
  if (kind == "evento" || kind == "event") return "events";
  if (kind == "album") return "albuns";
  telemetry::warn(kTarget, "[FoldersAPI] target_type desconhecido, usando albuns",
                  {{"target_type", target_type}});
  return "albuns";
}

std::expected<std::string_view, std::string> media_segment(std::string_view media_type) {
  const std::string kind = shared::to_lower_unicode(media_type);
  if (kind == "foto" || kind == "fotos" || kind == "photo") return "fotos";
  if (kind == "video" || kind == "videos") return "videos";
  // There is no fallback here, because a guessed kind would address the other tree. The message
  // quotes the word as it was passed, not lower-cased.
  return std::unexpected("media_type inválido: '" + std::string(media_type) +
                         "' (deve ser 'photo'/'foto' ou 'video')");
}

}  // namespace

std::expected<std::string, std::string> build_endpoint(std::string_view target_id,
                                                       std::string_view target_type,
                                                       std::string_view media_type) {
  const std::string_view kind = target_segment(target_type);
  auto media = media_segment(media_type);
  if (!media) return std::unexpected(std::move(media.error()));
  // The id comes from the caller, so it goes through path_segment before it is joined to the path
  // and may be refused there.
  auto id = path_segment(target_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // Id "7" with kinds "Evento" and "Foto" gives "events/7/fotos/pastas", without a leading slash.
  std::string endpoint = std::string(kind) + "/" + *id + "/" + std::string(*media) + "/pastas";
  telemetry::debug(kTarget, "[FoldersAPI] Endpoint construído",
                   {{"target_id", target_id},
                    {"target_type", target_type},
                    {"media_type", media_type},
                    {"endpoint", endpoint}});
  return endpoint;
}

std::string normalize_media_type(std::string_view media_type) {
  const std::string kind = shared::to_lower_unicode(media_type);
  if (kind == "foto" || kind == "fotos" || kind == "photo" || kind == "photos") return "photo";
  if (kind == "video" || kind == "videos") return "video";
  telemetry::warn(kTarget, "[FoldersAPI] Media type desconhecido, usando fallback",
                  {{"media_type", media_type}});
  return "photo";
}

std::expected<FolderPathParts, std::string> parse_folder_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  // For "A/B" the ends are 1 and 3, and start moves from 0 to 2 to 4, past the size, which stops
  // the loop. "/A//B/" also yields just "A" and "B".
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.empty()) return std::unexpected("Path inválido: " + std::string(path));
  // The pieces are views into the argument, so name and parent are copied out: "A/B/C" gives name
  // "C" and parent "A/B".
  FolderPathParts parts;
  parts.name = std::string(pieces.back());
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (i > 0) parts.parent += '/';
    parts.parent += pieces[i];
  }
  return parts;
}

std::string extract_parent_path_from_current(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Empty pieces are not dropped as in parse_folder_path: "A//B" gives "A/", while "/B" gives an
  // empty text.
  return std::string(shared::trim_whitespace(path.substr(0, slash)));
}

// Only ASCII letters fold, so "FOTOS" equals "fotos" but "É" differs from "é".
bool same_folder_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && shared::to_lower_ascii(a) == shared::to_lower_ascii(b);
}

}  // namespace tovrel::http::folders
