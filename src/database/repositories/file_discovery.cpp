/*
 * Turns a path into a DiscoveredFile or a refusal text. The name is split off and tested first,
 * and only a name with a supported extension reaches the file system. There the path must exist,
 * be readable by stat and be a regular file; size and both times come from that one stat result.
 */
#include "database/repositories/file_discovery.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "shared/text.hpp"
#include "shared/utils.hpp"

namespace tovrel::database::repositories {
namespace {

// Both views point into the path given to split_path and are valid only as long as it is.
struct SplitPath {
  std::string_view directory;
  std::string_view name;  // empty when the path names no ordinary file
};

// Trailing and doubled slashes are dropped: "/a//b.jpg/" gives "/a" and "b.jpg", "/b.jpg" gives
// "/" and "b.jpg", and a bare "b.jpg" has an empty directory.
SplitPath split_path(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // Emptied here so that from_path refuses them as invalid names and not as hidden files.
  if (name == "." || name == "..") name = {};
  std::string_view directory;
  if (slash != std::string_view::npos) {
    directory = rest.substr(0, slash);
    while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    if (directory.empty()) directory = "/";
  }
  return {directory, name};
}

// Compares exactly, so the caller must lower the extension first.
std::optional<std::string_view> media_type_of(std::string_view lower_extension) {
  if (lower_extension == "jpg" || lower_extension == "jpeg") return "photo";
  if (lower_extension == "mp4" || lower_extension == "mov") return "video";
  return std::nullopt;
}

}  // namespace

std::expected<DiscoveredFile, std::string> DiscoveredFile::from_path(
    std::string_view path, const platform::FileSystem& fs) {
  const auto [directory, name] = split_path(path);
  if (name.empty()) return std::unexpected(fmt::format("Nome de arquivo inválido: {}", path));
  // Hidden names are tested before the skip rule, which refuses them too.
  if (name.front() == '.') return std::unexpected(fmt::format("Arquivo oculto ignorado: {}", name));
  if (shared::should_skip_file(name)) {
    return std::unexpected(fmt::format("Arquivo do sistema ignorado: {}", name));
  }

  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::unexpected(fmt::format("Arquivo sem extensão: {}", name));
  }
  // Only the part after the last dot counts: "a.b.JPG" gives "jpg". A name ending in a dot gives
  // an empty extension, which is refused as unsupported.
  const std::string extension = shared::to_lower_unicode(name.substr(dot + 1));
  const auto media_type = media_type_of(extension);
  if (!media_type) {
    return std::unexpected(
        fmt::format("Extensão não suportada: .{} (arquivo: {})", extension, name));
  }

  const std::string full_path(path);
  // Asked before stat so that a missing file gets its own text and not the metadata error.
  if (!platform::exists(fs, full_path)) {
    return std::unexpected(fmt::format("Arquivo não encontrado: {}", path));
  }
  const auto stat = fs.stat(full_path);
  if (!stat) {
    return std::unexpected(
        fmt::format("Erro ao ler metadados de {}: {}", path, shared::os_error_text(stat.error())));
  }
  const struct stat& info = *stat;
  // A folder (or a pipe or device) named like a photo is no file to send.
  if (!S_ISREG(info.st_mode))
    return std::unexpected(fmt::format("Arquivo não encontrado: {}", path));

  DiscoveredFile file;
  file.directory_path = std::string(directory);
  file.file_name = std::string(name);
  file.full_path = full_path;
  file.file_size = static_cast<std::int64_t>(info.st_size);
  // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
  file.file_ctime_ns =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  file.file_mtime_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  file.file_mime = std::string(shared::get_mime_type(full_path));
  file.file_extension = extension;
  file.media_type = std::string(*media_type);
  return file;
}

}  // namespace tovrel::database::repositories
