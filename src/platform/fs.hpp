#pragma once
// File-system calls that answer errno values instead of setting a global, and refuse paths the
// kernel would silently cut short (a NUL byte), plus the private folders of D-56's rule.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tovrel::platform {

// Metadata of `path`, symbolic links followed; a path with a NUL byte fails with EINVAL.
std::expected<struct stat, int> stat_path(std::string_view path);
using StatFn = std::function<std::expected<struct stat, int>(const std::string& path)>;

// Creates `dir` and its missing parents with mode 0700 whatever the umask; folders that exist
// already are left as they are. The errno of the first step that failed.
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir);

}  // namespace tovrel::platform
