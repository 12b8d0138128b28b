#pragma once
// The bodies of the file and folder commands: a file read piece by piece, a folder listed, the
// log folder opened and a file shown in the file manager. None touches the database.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "interface/system/file_ops.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::files {

using system::FileMetadata;

// One read never delivers more, whatever length is asked, and no more is ever allocated.
inline constexpr std::size_t kMaxChunkBytes = 2 * 1024 * 1024;

// One read of at most min(length, kMaxChunkBytes) bytes from byte `start`; empty at or past the
// end of the file.
std::expected<std::vector<std::uint8_t>, std::string> read_file_chunk(
    std::string_view path, std::uint64_t start, std::uint64_t length,
    const platform::FileSystem& fs = platform::real_filesystem());

// The records of scan_dir, or "Diretório não encontrado" when `path` is no folder.
std::expected<std::vector<FileMetadata>, std::string> list_files_in_folder(
    std::string_view path, bool recursive,
    const platform::FileSystem& fs = platform::real_filesystem());

// Creates the log folder when missing (mode 0700) and opens it with the desktop's opener.
std::expected<void, std::string> open_logs_folder(
    const platform::FileSystem& fs = platform::real_filesystem());

// Shows the file selected in its folder.
std::expected<void, shared::AppError> open_file_location(
    std::string_view path, const platform::FileSystem& fs = platform::real_filesystem());

}  // namespace tovrel::interface::files
