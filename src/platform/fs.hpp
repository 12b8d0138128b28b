#pragma once
// File-system calls that answer errno values instead of setting a global, and refuse paths the
// kernel would silently cut short (a NUL byte), plus private folders (0700 whatever the umask).
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/local_filesystem.hpp"

namespace tovrel::platform {

// Metadata of `path`, symbolic links followed; a path with a NUL byte fails with EINVAL.
std::expected<struct stat, int> stat_path(std::string_view path);

// A path from outside that holds a NUL byte names no file: the kernel would read only the part
// before it.
inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The path with "." and ".." segments and repeated "/" resolved by its text alone (links are not
// followed), so two spellings of one file compare equal.
std::string lexically_normal(std::string_view path);

// Creates `dir` and its missing parents with mode 0700 whatever the umask; folders that exist
// already are left as they are. The errno of the first step that failed.
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir,
                                             const FileSystem& fs = real_filesystem());

// create_private_dirs, then the folder itself checked as fit for what only this user may see or
// reach: a real folder (not a link), owned by this user, mode exactly 0700. The reason when not.
std::expected<void, std::string> checked_private_dir(const std::filesystem::path& dir,
                                                     const FileSystem& fs = real_filesystem());
// The same check of a folder as it is found, nothing created.
std::expected<void, std::string> private_dir_as_found(const std::filesystem::path& dir,
                                                      const FileSystem& fs = real_filesystem());

}  // namespace tovrel::platform
