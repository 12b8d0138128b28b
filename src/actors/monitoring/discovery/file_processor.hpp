#pragma once
// The intake of one file found under a monitored folder: whether it is taken at all, its
// `files` row, its verdict for the target, the "invalid" notification, and the queueing of
// valid files. Every step is safe to repeat: a second intake creates no second row.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "actors/monitoring/discovery/monitoring_upload.hpp"
#include "platform/local_filesystem.hpp"

namespace tovrel::actors::monitoring::discovery {

// The failure of a file whose name cannot be taken (not UTF-8, no name at all).
inline constexpr std::string_view kInvalidNameText = "Nome inválido";

enum class ProcessOutcome {
  processed,         // queued, now or earlier, with no checksum request
  sent_to_checksum,  // queued, now or earlier, and a checksum request was sent
  skipped,           // nothing queued: skip list, empty file, refused file, a known verdict
  in_server,         // already among the remote names of its folder
};

// Takes one absolute path under `root_path` for the target, its file read through `fs`. Blocks
// the calling thread for its file reads and database work, which joins the thread's open
// IntakeBatch when there is one. Failures are texts the caller may retry when they are passing.
std::expected<ProcessOutcome, std::string> process_file_async(
    std::string_view target_id, std::string_view file_path, std::string_view root_path,
    const Sender<ChecksumMessage>& checksum_tx,
    const platform::FileSystem& fs = platform::real_filesystem());

// An intake's failure that passes with the user database's disk (busy, full, an I/O error,
// read-only): the file is to be offered again, not dropped. `fs` tells whether the database
// file is still there.
bool is_passing_intake_failure(std::string_view error, const platform::FileSystem& fs);

// The remote folder of a file in `relative_folder` (absent at the root), by the file's media
// kind ("video" when the name does not tell); absent when unknown or unreadable.
std::optional<std::int64_t> resolve_remote_folder_id(
    std::string_view target_id, std::string_view file_name,
    const std::optional<std::string>& relative_folder);

}  // namespace tovrel::actors::monitoring::discovery
