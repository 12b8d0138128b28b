#pragma once
// A file candidate of the intake: a path on disk classified by its name and extension, with
// the size read from the file, ready to be stored in the `files` table.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"

namespace tovrel::database::repositories {

struct DiscoveredFile {
  std::string directory_path;
  std::string file_name;
  std::string full_path;
  std::int64_t file_size = 0;
  // The change time read with the size: a transfer refuses the file once it differs.
  std::optional<std::int64_t> file_ctime_ns;
  // The modification time read with them: what tells a file sent and then changed.
  std::optional<std::int64_t> file_mtime_ns;
  std::optional<std::string> file_mime;
  std::optional<std::string> file_extension;
  std::optional<std::string> media_type;
  std::optional<std::string> checksum;

  // Cheap name tests first, then the file system. A refusal names why in its text ("oculto",
  // "sistema", the extension, ...); the verdict of a refused file is chosen from that text.
  static std::expected<DiscoveredFile, std::string> from_path(
      std::string_view path, const platform::FileSystem& fs = platform::real_filesystem());
};

}  // namespace tovrel::database::repositories
