#pragma once
// What a local file is before it is queued by hand: one path described as a FileMetadata record,
// or every file below a folder. Neither touches the database.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_filesystem.hpp"

namespace tovrel::interface::system {

struct FileMetadata {
  std::string name;        // last component when it is an ordinary UTF-8 name, else empty
  std::string path;        // as given
  std::uint64_t size = 0;  // links followed
  std::string extension;   // after the name's last dot, case kept; empty without one
  std::string mime_type;
  std::optional<std::string> modified;  // whole seconds since 1970 in decimal; none before 1970

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

// {"name", "path", "size", "extension", "mime_type", "modified"} in that order.
nlohmann::ordered_json to_json(const FileMetadata& file);
nlohmann::ordered_json to_json(const std::vector<FileMetadata>& files);

// The media type the interface shows for an extension, any case: jpg/jpeg, png, gif, webp, mp4,
// mov, avi, mkv, webm, else "application/octet-stream". Not the list of uploadable media.
std::string_view file_mime_type(std::string_view extension);

// "Arquivo não encontrado" when nothing is at `path`; "Erro ao ler metadados: " + the OS error
// when the second look fails.
std::expected<FileMetadata, std::string> read_file_metadata(
    std::string_view path, const platform::FileSystem& fs = platform::real_filesystem());

// Appends a record for every file of `folder` (and, when `recursive`, of its subfolders, depth
// first) in listing order. Links are followed, but no folder is entered twice on one walk. A file
// that cannot be described is left out; a folder or entry that cannot be read fails the walk
// ("Erro ao ler diretório: ", "Erro ao ler entrada: "), keeping what was appended before.
std::expected<void, std::string> scan_dir(
    std::string_view folder, std::vector<FileMetadata>& files, bool recursive,
    const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::interface::system
