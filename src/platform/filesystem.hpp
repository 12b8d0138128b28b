#pragma once
// The one way to files: metadata, opening, listing, reading and writing. Code that touches
// files is given a FileSystem (the program passes the machine's own), so that a test can make
// any of these calls fail. Errors are errno values.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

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
  // Up to `size` bytes written at the descriptor's position (write(2) unless overridden).
  virtual std::expected<std::size_t, int> write(int fd, const void* data, std::size_t size) const;
  // The descriptor's data and metadata on the disk (fsync(2) unless overridden).
  virtual std::expected<void, int> fsync(int fd) const;
  // The permission bits of the open file (fchmod(2) unless overridden).
  virtual std::expected<void, int> fchmod(int fd, mode_t mode) const;
  // The absolute path with "." and ".." and every link resolved (realpath(3)); it must exist.
  virtual std::expected<std::string, int> canonical(const std::string& path) const = 0;
  // Puts `from` in the place of `to`, replacing what was there.
  virtual std::expected<void, int> rename(const std::string& from, const std::string& to) const = 0;
  // Removes the name (a file, a link or a socket; never a folder).
  virtual std::expected<void, int> unlink(const std::string& path) const = 0;
  virtual std::expected<void, int> chmod(const std::string& path, mode_t mode) const = 0;
  // One folder, its parent existing; EEXIST when the name is taken.
  virtual std::expected<void, int> mkdir(const std::string& path, mode_t mode) const = 0;
};

// canonical of the longest part of the path that exists, the rest appended and resolved by its
// text; a path of which nothing exists comes back resolved by its text alone.
std::expected<std::string, int> weakly_canonical(const FileSystem& fs, const std::string& path);
// Writes every byte, riding out short writes; the errno of the write that failed.
std::expected<void, int> write_all(const FileSystem& fs, int fd, std::string_view bytes);
// The whole file the path names.
std::expected<std::string, int> read_file(const FileSystem& fs, const std::string& path);
// unlink, where a name that is already gone counts as removed.
std::expected<void, int> remove_file(const FileSystem& fs, const std::string& path);
// Creates `dir` and its missing parents with `mode` (less the umask, unless `exact_mode`: then
// each folder made gets `mode` itself); folders that exist already are left as they are.
std::expected<void, int> create_dirs(const FileSystem& fs, const std::string& dir,
                                     mode_t mode = 0777, bool exact_mode = false);

// Whether the path names anything (links followed); any refusal counts as no.
bool exists(const FileSystem& fs, const std::string& path);
// Whether the path names a folder (links followed).
bool is_directory(const FileSystem& fs, const std::string& path);
// The size in bytes of what the path names.
std::expected<std::uint64_t, int> file_size(const FileSystem& fs, const std::string& path);

}  // namespace tovrel::platform
