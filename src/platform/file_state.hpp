#pragma once
// What tells a file being written from a finished one: the stamp of its metadata (size, change
// times, identity) and whether any process still holds it open for writing.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/local_filesystem.hpp"

namespace tovrel::platform {

enum class EntryType : std::uint8_t { file, folder, link, other };

// Two equal stamps mean nothing was written, truncated or put in the file's place in between.
struct FileStamp {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the path itself (a link is a link) or, with follow_links, of what it names. The
// error is the errno of the failed stat.
std::expected<FileStamp, int> stamp_of(const std::string& path, bool follow_links,
                                       const FileSystem& fs = real_filesystem());

enum class Writers : std::uint8_t {
  none,     // nobody has it open for writing, nor mapped writable
  writing,  // a writer (any process, this one included) has it open
  unknown,  // the probe was refused: another owner, leases switched off, a network file system
};

// Asks for a read lease and gives it back at once: the kernel refuses it while a writer exists.
// Never blocks and never follows a link; the file is opened through `fs`.
Writers probe_writers(const std::string& path, const FileSystem& fs = real_filesystem());

}  // namespace tovrel::platform
