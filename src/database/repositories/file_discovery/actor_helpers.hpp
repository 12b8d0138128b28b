#pragma once
// The monitoring's verdict on each file for each target (`monitoring_files`): the vocabulary,
// the choice of verdict for a refused candidate, and the verdict writes of the intake.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.hpp"

namespace tovrel::database::repositories::file_discovery {

enum class MonitoringFileStatus {
  Valid,
  InServer,
  InvalidExtension,
  SystemFile,
  HiddenFile,
  Duplicated,
  Error,
  Deleted,
};

// "valid", "in_server", "invalid_extension", ... as stored in the `status` column.
std::string_view monitoring_file_status_text(MonitoringFileStatus status);

// Verdict of a file that `DiscoveredFile::from_path` refused with `refusal`.
MonitoringFileStatus classify_refusal(std::string_view refusal, std::string_view file_name);

// Records the verdict (default "valid"); an existing verdict for the same file and target stays.
std::expected<void, std::string> insert_monitoring_file_complete(
    std::int64_t file_id, std::string_view target_id, std::optional<std::int64_t> monitoring_id,
    std::string_view root_path, const std::optional<std::string>& subfolder,
    const std::optional<std::string>& status);
// The same on the caller's connection.
std::expected<void, std::string> insert_monitoring_file_complete(
    Connection& conn, std::int64_t file_id, std::string_view target_id,
    std::optional<std::int64_t> monitoring_id, std::string_view root_path,
    const std::optional<std::string>& subfolder, const std::optional<std::string>& status);

// The recorded verdict of the pair, absent when there is none. Failures are logged; their text is
// the pool's, "Erro ao obter conexão: ..." or "Erro ao buscar status em monitoring_files: ...".
std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    std::int64_t file_id, std::string_view target_id);
// The same on the caller's connection.
std::expected<std::optional<std::string>, std::string> get_monitoring_file_status(
    Connection& conn, std::int64_t file_id, std::string_view target_id);

// Marks the verdict of the pair "error": queueing the accepted file failed.
std::expected<void, std::string> update_monitoring_status(std::int64_t file_id,
                                                          std::string_view target_id);
// The same on the caller's connection.
std::expected<void, std::string> update_monitoring_status(Connection& conn, std::int64_t file_id,
                                                          std::string_view target_id);

// With the local checksum check on, a monitored file still on its way whose checksum matches an
// upload of another file of the target that is done or still queued: its verdict becomes
// "duplicated" and its own upload is cancelled unless a worker has claimed it. One immediate
// transaction; answers whether the file was a duplicate.
std::expected<bool, std::string> mark_checksum_duplicate(std::int64_t file_id,
                                                         std::string_view target_id,
                                                         std::string_view checksum);

}  // namespace tovrel::database::repositories::file_discovery
