#pragma once
// The upload lists of the interface: the filter record and the one WHERE clause every list,
// count, retry and clear builds from it, the paged query with its rows (the stored error turned
// into a text for the user), the statistics, the retry by filter and the clearing of failed
// and cancelled uploads.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/paging.hpp"
#include "database/sqlite.hpp"
#include "runtime/sleep.hpp"
#include "shared/errors.hpp"

namespace tovrel::database::repositories::uploads_pagination {

// Which monitoring the rows came from. JSON: null means any, a whole number within i64 that
// monitoring; anything else is refused. The manual form has no JSON value of its own.
struct MonitoringIdFilter {
  enum class Kind { Any, Manual, Monitoring };
  Kind kind = Kind::Any;
  std::int64_t monitoring_id = 0;

  static MonitoringIdFilter any() { return {}; }
  static MonitoringIdFilter manual() { return {Kind::Manual, 0}; }
  static MonitoringIdFilter monitoring(std::int64_t id) { return {Kind::Monitoring, id}; }
  static std::expected<MonitoringIdFilter, std::string> from_json(const nlohmann::json& value);

  bool operator==(const MonitoringIdFilter&) const = default;
};

struct UploadsQueryParams {
  std::optional<std::uint64_t> page{};      // counted from 1; 1 when absent
  std::optional<std::uint64_t> per_page{};  // 50 when absent
  std::optional<std::string> status{};      // one status or several joined by ","
  std::optional<std::string> target_id{};
  MonitoringIdFilter monitoring_id{};
  std::optional<std::string> search{};  // part of the file name ("%" and "_" keep their meaning)
  std::optional<std::string> order_by{};
  std::optional<std::string> order_dir{};
  std::optional<std::string> date_from{};  // a date (whole day) or an instant
  std::optional<std::string> date_to{};
  std::optional<std::int64_t> min_size{};
  std::optional<std::int64_t> max_size{};
  std::optional<std::string> media_type{};
  std::optional<bool> monitoring_only{};
  std::optional<bool> manual_only{};

  static std::expected<UploadsQueryParams, std::string> from_json(const nlohmann::json& value);
  // Strict parse of the whole text (repeated keys and trailing text refused), then from_json.
  static std::expected<UploadsQueryParams, std::string> parse(std::string_view text);

  bool operator==(const UploadsQueryParams&) const = default;
};

// Where the clause reads the file's name, size and media type.
struct FileColumns {
  std::string_view name;
  std::string_view size;
  std::string_view media_type;
};
// `files f` joined to the uploads.
inline constexpr FileColumns kJoinedFileColumns{"f.file_name", "f.file_size", "f.media_type"};
// The upload's own copies of its `files` row (rows without one are left out by the caller).
inline constexpr FileColumns kCopiedFileColumns{
    "u.file_row_name", "u.file_row_size", "(SELECT media_type FROM files WHERE id = u.file_id)"};

// Over `uploads u` joined with `files f` (inner) and `targets t` (left), or over `uploads u`
// alone with the copied columns.
WhereClause build_where_clause(const UploadsQueryParams& params,
                               const FileColumns& files = kJoinedFileColumns);

struct UploadEntryPaginated {
  std::string id{};
  std::int64_t file_id = 0;
  std::string target_id{};
  std::optional<std::string> target_name{};
  std::optional<std::int64_t> monitoring_id{};
  std::optional<std::string> folder_name{};
  std::optional<std::string> subfolder{};
  std::string status{};
  std::int32_t progress = 0;
  std::int32_t retries = 0;
  std::optional<std::string> error{};
  std::optional<std::string> error_user_message{};
  std::optional<std::string> error_kind{};
  std::optional<std::string> discovered_at{};
  std::optional<std::string> upload_started_at{};
  std::optional<std::string> uploaded_at{};
  std::string created_at{};
  std::string updated_at{};
  std::string file_name{};
  std::string file_path{};
  std::int64_t file_size = 0;
  std::optional<std::string> file_mime{};
  std::optional<std::string> media_type{};

  nlohmann::ordered_json to_json() const;
  bool operator==(const UploadEntryPaginated&) const = default;
};

using UploadsPaginatedResult = Page<UploadEntryPaginated>;

// The user's text for a stored upload error, by its category.
std::string error_user_message(std::string_view error);

// Count and page on the given connection. A page beyond the i64 offset range is empty and
// still carries the true total.
std::expected<UploadsPaginatedResult, shared::AppError> fetch_uploads_page(
    Connection& conn, const UploadsQueryParams& params);
// The same on a connection of the current pool.
std::expected<UploadsPaginatedResult, shared::AppError> query_uploads_page(
    const UploadsQueryParams& params);

// Ten figures over the filter without its status: rows; rows pending or preparing, uploading or
// retrying, done, failed or cancelled; then the file bytes of all rows and of the same groups;
// then the cancelled rows alone and their bytes, so that pages can count them apart.
using UploadsStats = std::array<std::int64_t, 12>;
std::expected<UploadsStats, std::string> get_uploads_stats(const UploadsQueryParams& params);

// The failed rows matching the filter go back to 'pending' with no error; answers how many.
std::expected<std::uint64_t, std::string> retry_failed_uploads(const UploadsQueryParams& params);

// What a change by ids did: the rows it changed, and which of the other ids no row has (or why
// that could not be told).
struct ChangedByIds {
  std::vector<std::string> changed{};
  std::expected<std::vector<std::string>, std::string> missing{};
};

// The given ids' 'failed' rows go back to 'pending' with no error / their 'pending' and
// 'retrying' rows become 'cancelled'.
std::expected<ChangedByIds, std::string> retry_uploads_batch(std::span<const std::string> ids);
std::expected<ChangedByIds, std::string> cancel_uploads_batch(std::span<const std::string> ids);

// Waiting ('preparing', 'pending') and running ('uploading', 'retrying') rows of every other
// target.
struct OtherActiveUploads {
  std::int64_t pending = 0;
  std::int64_t uploading = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const OtherActiveUploads&) const = default;
};
std::expected<OtherActiveUploads, std::string> get_other_active_uploads_stats(
    std::string_view target_id);

// One text parameter per id, in order.
Params boxed_upload_ids(std::span<const std::string> ids);

// Deletes the batch's 'failed' and 'cancelled' rows, retiring first the 'valid' verdicts of the
// files left without any upload for their target; one transaction, retried six times in all
// while the database is busy. Answers the rows deleted.
std::expected<std::uint64_t, std::string> execute_clear_failed_uploads_batch_with_retry(
    const PoolHandle& pool, std::span<const std::string> ids,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Clears the given ids in chunks of 250, pausing 10 ms after each full chunk; the first failure
// ends it, earlier chunks stay cleared.
std::expected<std::uint64_t, std::string> clear_failed_uploads_batch(
    const PoolHandle& pool, std::span<const std::string> ids,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// Clears every failed or cancelled row matching the filter, oldest-updated first, 250 at a time.
std::expected<std::uint64_t, std::string> clear_failed_uploads(
    const PoolHandle& pool, const UploadsQueryParams& params,
    const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::database::repositories::uploads_pagination
