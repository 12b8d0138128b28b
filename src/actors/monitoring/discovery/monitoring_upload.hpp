#pragma once
// Queueing of an accepted monitored file: at most one upload row per file and target, written
// in one immediate transaction (a savepoint inside a scan's batch), then the checksum request
// when local de-duplication is on (inside a batch, once the batch is committed).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "actors/channels.hpp"
#include "actors/monitoring/checksum_message.hpp"
#include "database/repositories/file_discovery.hpp"

namespace tovrel::actors::monitoring::discovery {

// The preference that switches checksum requests for monitored files on (exactly "true").
inline constexpr std::string_view kLocalChecksumDedupePreference = "upload_local_checksum_dedupe";

// The insert of a monitored file's upload row (?15 is its status, ?18 the replace flag),
// with its file row's copies written at once: the copy trigger's second write would touch
// every index that holds them.
inline constexpr std::string_view kInsertMonitoringUploadSql =
    "INSERT INTO uploads (\n"
    "      id, file_id, target_id, monitoring_id, file_name, file_path, file_size,\n"
    "      file_mime, file_extension, media_type, checksum, folder_id, folder_name, subfolder,\n"
    "      status, progress, retries, discovered_at, created_at, updated_at, file_ctime_ns,\n"
    "      file_mtime_ns, replace_existing, file_row_name, file_row_size\n"
    "    ) VALUES (\n"
    "      ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,\n"
    "      ?15, 0, 0, datetime('now'), datetime('now'), datetime('now'), ?16, ?17, ?18,\n"
    "      (SELECT file_name FROM files WHERE id = ?2), (SELECT file_size FROM files WHERE id = ?2)\n"
    "    ) RETURNING status, file_size, file_row_size, monitoring_id, EXISTS (SELECT 1 FROM\n"
    "      monitoring_files v WHERE v.file_id = uploads.file_id AND v.target_id = uploads.target_id)";

// Creates the file's upload row for the target unless one exists in any status: 'pending' at
// the root or when the remote folder is known, else 'preparing'. An existing row that no worker
// holds and that may still be sent takes the file's new size (and loses its checksum) when the
// size changed. `relative_folder` is empty at the root. Answers whether a checksum request was sent
// (also for an existing row). A failed insert marks the verdict 'error' and answers "SQL error:
// ...". Blocks the calling thread.
std::expected<bool, std::string> queue_monitoring_upload(
    std::int64_t file_id, std::string_view target_id, std::optional<std::int64_t> monitoring_id,
    const database::repositories::DiscoveredFile& file, std::string_view relative_folder,
    std::string_view root_path, const Sender<ChecksumMessage>& checksum_tx);

// A completed write of a monitored file whose latest upload for the target is 'done' and whose
// size or modification time are no longer the ones that upload measured: a new upload of the
// file with the replace flag (the old row stays 'done') and one "info" notification naming it.
// Answers whether one was queued; an unchanged file is never queued again. Blocks the calling
// thread.
std::expected<bool, std::string> queue_changed_after_send(std::string_view target_id,
                                                          const std::string& path);

}  // namespace tovrel::actors::monitoring::discovery
