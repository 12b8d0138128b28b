#include "platform/filesystem.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovrel::platform {

FileSystem::~FileSystem() = default;

std::expected<void, int> FileSystem::seek(int fd, std::uint64_t offset) const {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  return {};
}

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
