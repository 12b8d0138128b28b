#pragma once
// What monitoring has recorded, as the interface reads it: short lists and pages of monitored
// files and of the target's queue, counts by verdict, a file's checksum record and the places
// where a file of the same name or content already is. Read-only; failures are plain texts.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"

namespace tovrel::interface::monitoring {

// One monitored file, or one upload of the target's queue.
struct MonitoringFileDetails {
  std::int64_t file_id = 0;
  std::string file_path;
  std::string file_name;
  std::string target_id;
  std::optional<std::string> target_name;
  std::string status;  // the verdict, or the queue status in the upload modes
  std::optional<std::string> file_extension;
  std::int64_t file_size = 0;
  std::string created_at;
  std::optional<std::string> root_path;
  std::optional<std::string> subfolder;
  std::optional<std::string> media_type;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const MonitoringFileDetails&, const MonitoringFileDetails&) = default;
};

struct FileChecksumInfo {
  std::int64_t file_id = 0;
  std::string file_name;
  std::optional<std::string> checksum;
  std::int64_t file_size = 0;
  std::optional<std::string> discovered_at;
  std::string full_path;

  nlohmann::ordered_json to_json() const;
};

// "server" (cached remote media), "local_folder" (a monitored file), "local_queue" (an active
// upload).
struct DuplicateLocation {
  std::string target_id;
  std::string target_name;  // "" without a targets row
  std::string target_type;  // "album" without a targets row
  std::string location;
  std::optional<std::string> file_path;
  std::optional<std::string> uploaded_at;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const DuplicateLocation&, const DuplicateLocation&) = default;
};

// Rows per verdict of one target; verdicts without rows are absent.
using StatusCounts = std::map<std::string, std::int64_t>;

// The `params` of the paginated query.
struct MonitoringFilesQueryParams {
  std::string target_id;
  std::string mode;  // discovered, ignored, enqueued, uploaded, uploading, failed, active
  std::uint64_t page = 0;
  std::uint64_t per_page = 0;
  std::optional<std::string> search;
  std::optional<std::string> status;  // a verdict; the two monitoring modes only
  std::optional<std::string> media_type;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;

  static std::expected<MonitoringFilesQueryParams, std::string> from_json(
      const nlohmann::json& value);
};

struct MonitoringFilesPaginatedResult {
  std::vector<MonitoringFileDetails> items;
  std::int64_t total = 0;
  std::uint64_t page = 0;
  std::uint64_t per_page = 0;
  std::uint64_t total_pages = 0;

  nlohmann::ordered_json to_json() const;
};

struct ScopeQuery {
  std::string sql;
  database::Params params;
};

// The statement of the two short lists: every monitoring file (of the target, when given),
// newest first, at most `limit`; `without_upload` keeps those with no upload row for the same
// file and target, whatever either row's status.
ScopeQuery build_monitoring_files_scope_query(const std::optional<std::string>& target_id,
                                              std::uint64_t limit, bool without_upload);

// One row of the twelve columns, in field order; a column of the wrong type (or null where text
// is required) is a row error.
std::expected<MonitoringFileDetails, database::SqlError> map_monitoring_file_details(
    const database::Row& row);
// Binds and reads every row, all or nothing: "Erro ao executar query: " when it cannot run,
// "Erro ao coletar resultados: " for a row that cannot be stepped or read.
std::expected<std::vector<MonitoringFileDetails>, std::string> collect_monitoring_file_details(
    database::Statement& stmt, const database::Params& params);

// The queries, each on one pooled connection of the signed-in user's database.
std::expected<std::vector<MonitoringFileDetails>, std::string> query_discovered_files(
    const std::optional<std::string>& target_id, std::uint64_t limit);
std::expected<std::vector<MonitoringFileDetails>, std::string> query_ignored_files(
    const std::optional<std::string>& target_id, std::uint64_t limit);
std::expected<std::vector<MonitoringFileDetails>, std::string> query_files_by_status(
    std::string_view target_id, std::string_view status, std::uint64_t limit);
std::expected<StatusCounts, std::string> query_count_files_by_status(std::string_view target_id);
std::expected<std::optional<FileChecksumInfo>, std::string> query_file_checksum_info(
    std::int64_t file_id);
std::expected<std::optional<FileChecksumInfo>, std::string> query_file_checksum_info_by_path(
    std::string_view path);
std::expected<std::vector<DuplicateLocation>, std::string> query_duplicate_locations(
    std::string_view file_name, const std::optional<std::string>& checksum);
std::expected<MonitoringFilesPaginatedResult, std::string> query_monitoring_files_page(
    const MonitoringFilesQueryParams& params);

// The comparison keys of a name: NFC, trimmed of Unicode white space, lower-cased.
std::string normalize_file_name_key(std::string_view text);
// The name up to its last "."; the whole name without one.
std::string_view file_name_stem(std::string_view name);

// The commands: defaults applied, failures (a thrown one as "Spawn error: ...") as texts.
inline constexpr std::uint64_t kDiscoveredFilesLimit = 100;
inline constexpr std::uint64_t kIgnoredFilesLimit = 1000;
inline constexpr std::uint64_t kFilesByStatusLimit = 100;

std::expected<std::vector<MonitoringFileDetails>, std::string> get_discovered_files(
    const std::optional<std::string>& target_id, std::optional<std::uint64_t> limit);
std::expected<std::vector<MonitoringFileDetails>, std::string> get_ignored_files(
    const std::optional<std::string>& target_id, std::optional<std::uint64_t> limit);
std::expected<std::vector<MonitoringFileDetails>, std::string> get_files_by_status(
    const std::string& target_id, const std::string& status, std::optional<std::uint64_t> limit);
std::expected<nlohmann::ordered_json, std::string> count_files_by_status(
    const std::string& target_id);
std::expected<std::optional<FileChecksumInfo>, std::string> get_file_checksum_info(
    std::int64_t file_id);
std::expected<std::optional<FileChecksumInfo>, std::string> get_file_checksum_info_by_path(
    const std::string& path);
std::expected<std::vector<DuplicateLocation>, std::string> get_duplicate_locations(
    const std::string& file_name, const std::optional<std::string>& checksum);
// Logs its duration: DEBUG up to 50 ms, WARN above.
std::expected<MonitoringFilesPaginatedResult, std::string> query_monitoring_files_paginated(
    const MonitoringFilesQueryParams& params);
inline constexpr std::uint64_t kSlowPageMs = 50;

}  // namespace tovrel::interface::monitoring
