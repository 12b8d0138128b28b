#include "platform/filesystem.hpp"

namespace tovrel::platform {

FileSystem::~FileSystem() = default;

bool exists(const FileSystem& fs, const std::string& path) { return fs.stat(path).has_value(); }

bool is_directory(const FileSystem& fs, const std::string& path) {
  const auto st = fs.stat(path);
  return st && S_ISDIR(st->st_mode);
}

std::expected<std::uint64_t, int> file_size(const FileSystem& fs, const std::string& path) {
  const auto st = fs.stat(path);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace tovrel::platform
