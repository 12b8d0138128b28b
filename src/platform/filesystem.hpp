#pragma once
// The one way to files: metadata, opening, listing and reading. Code that touches files is
// given a FileSystem (the program passes the machine's own), so that a test can make any of
// these calls fail. Errors are errno values.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/dir_listing.hpp"

namespace tovrel::platform {

class FileSystem {
 public:
  virtual ~FileSystem();
  // Metadata of the path, links followed.
  virtual std::expected<struct stat, int> stat(const std::string& path) const = 0;
  // Metadata of the path itself: a link is a link.
  virtual std::expected<struct stat, int> lstat(const std::string& path) const = 0;
  // A descriptor opened with open(2)'s flags and mode; the caller closes it.
  virtual std::expected<int, int> open(const std::string& path, int flags,
                                       mode_t mode = 0) const = 0;
  // The folder's entries, one at a time.
  virtual std::expected<std::unique_ptr<DirListing>, int> list(const std::string& path) const = 0;
  // Up to `size` bytes from the descriptor's position; 0 at the end.
  virtual std::expected<std::size_t, int> read(int fd, void* buffer, std::size_t size) const = 0;
  // Moves the descriptor's position to `offset` from the start (lseek(2) unless overridden).
  virtual std::expected<void, int> seek(int fd, std::uint64_t offset) const;
};

// Whether the path names anything (links followed); any refusal counts as no.
bool exists(const FileSystem& fs, const std::string& path);
// Whether the path names a folder (links followed).
bool is_directory(const FileSystem& fs, const std::string& path);
// The size in bytes of what the path names.
std::expected<std::uint64_t, int> file_size(const FileSystem& fs, const std::string& path);

}  // namespace tovrel::platform
