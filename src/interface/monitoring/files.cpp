/*
 * Answers questions about monitored files and uploads: short lists, counts per status, checksum
 * lookups, the other places where a file is already known, and a paged listing. The `query_`
 * functions check out a connection, bind their parameters and read the rows; the functions at the
 * end run them through `guarded`, which turns exceptions into error text. For a page, the mode
 * picks a `PageFamily`, the order picks a sort key and an index, and the rows are counted before
 * the page's window is cut. The window is read as row ids first, and only those ids are joined to
 * the full columns. The file lists and both page families share one column order, so the SELECT
 * macros and `map_monitoring_file_details` must change together.
 */
#include "interface/monitoring/files.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/paging.hpp"
#include "interface/monitoring/timing.hpp"
#include "runtime/clock.hpp"
#include "shared/json.hpp"
#include "shared/saturating.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::monitoring {
namespace {

using database::Params;
using database::Row;
using database::SqlError;
using database::repositories::ColumnReader;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app::interface::monitoring::files";
constexpr std::string_view kMockChecksum = "mock-checksum-disabled";

// The twelve columns of a monitored file and the joins they come from.
#define TOVREL_MONITORING_FILE_COLUMNS                                                    \
  "SELECT mf.file_id, f.full_path, f.file_name, mf.target_id, t.name AS target_name, "    \
  "mf.status, f.file_extension, f.file_size, mf.created_at, mf.root_path, mf.subfolder, " \
  "f.media_type "
// Macros, so that the compiler joins the neighbouring literals into the `constexpr` views below.
// The inner join leaves out a monitored file without a `files` row, while the left join keeps one
// whose target is gone, with a NULL name.
#define TOVREL_MONITORING_FILE_JOINS \
  "INNER JOIN files f ON f.id = mf.file_id LEFT JOIN targets t ON t.id = mf.target_id"
constexpr std::string_view kMonitoringFileSelect =
    TOVREL_MONITORING_FILE_COLUMNS "FROM monitoring_files mf " TOVREL_MONITORING_FILE_JOINS;

// The same columns of an upload; file_id is the upload's own file, 0 without one.
#define TOVREL_UPLOAD_FILE_COLUMNS                                                    \
  "SELECT COALESCE(u.file_id, 0) AS file_id, u.file_path, u.file_name, u.target_id, " \
  "t.name AS target_name, u.status, u.file_extension, u.file_size, u.created_at, "    \
  "mf.root_path, u.subfolder, u.media_type "
// `monitoring_files` is joined only for its `root_path`. An upload with no `file_id` matches none
// of its rows, as NULL equals nothing in SQL, and is still listed, with a NULL root.
#define TOVREL_UPLOAD_FILE_JOINS               \
  "LEFT JOIN targets t ON t.id = u.target_id " \
  "LEFT JOIN monitoring_files mf ON mf.file_id = u.file_id AND mf.target_id = u.target_id"

constexpr std::string_view kChecksumColumns =
    "SELECT id, file_name, checksum, file_size, discovered_at, full_path FROM files";

// Limits and offsets travel as signed 64-bit values.
std::int64_t bound_limit(std::uint64_t limit) {
  // A plain cast would turn a limit of 2^63 into a negative number, which SQLite reads as no limit
  // at all; it becomes 2^63 - 1 instead.
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(limit > max ? max : limit);
}

// The query's answer, or "Spawn error: " when it threw instead of answering.
template <class F>
auto guarded(F&& run) -> decltype(run()) {
  // The return type is taken from the callable, which must give an `expected` whose error can be
  // made from a string.
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Spawn error: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Spawn error: unknown failure"));
  }
}

// The connection is declared before the statement, so the statement is destroyed first.
std::expected<std::vector<MonitoringFileDetails>, std::string> run_list(std::string_view sql,
                                                                        const Params& params) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().text());
  return collect_monitoring_file_details(*stmt, params);
}

// The positions follow `kChecksumColumns`. The reader's error is looked at once, after all six
// reads.
std::expected<FileChecksumInfo, SqlError> read_checksum_info(const Row& row) {
  FileChecksumInfo info;
  ColumnReader read(row);
  read(0, info.file_id)(1, info.file_name)(2, info.checksum)(3, info.file_size);
  read(4, info.discovered_at)(5, info.full_path);
  if (read.error()) return std::unexpected(*read.error());
  return info;
}

// `key` is bound as ?1, so `sql` must take exactly one parameter. No matching row gives a
// successful empty result, and only a failed query gets the prefix.
std::expected<std::optional<FileChecksumInfo>, std::string> checksum_info(
    std::string_view sql, const database::SqlValue& key, std::string_view error_prefix) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->query_optional<FileChecksumInfo>(sql, {key}, read_checksum_info);
  if (!row) return std::unexpected(std::string(error_prefix) + row.error().text());
  return std::move(*row);
}

// One source of duplicate places. Its rows are target id, name, type, path, time; a row that
// cannot be read is left out and a failing step ends the source quietly.
struct DuplicateSource {
  // The parameters are chosen by `query_duplicate_locations`, so the numbering in each text must
  // match the list passed there.
  std::string_view sql;
  // Copied into every place this source finds, which is how a reader of the list tells the sources
  // apart.
  std::string_view location;
  std::string_view prepare_error;
  // Put before the text of a failed bind; a failed prepare uses `prepare_error`.
  std::string_view run_error;
};

// Matches the exact name, the normalized name or the name without its extension. For "Foto.JPG"
// the parameters are "Foto.JPG", "foto.jpg" and "foto", so a stored "foto.png" is found by the
// third. The path column is a literal NULL, which leaves `file_path` empty for these places.
constexpr DuplicateSource kRemoteSource{
    "SELECT tm.target_id, t.name, t.type, NULL, tm.synced_at "
    "FROM target_midias tm LEFT JOIN targets t ON t.id = tm.target_id "
    "WHERE tm.file_name = ?1 "
    "OR LOWER(TRIM(tm.file_name)) = ?2 "
    "OR LOWER(TRIM(CASE WHEN instr(tm.file_name, '.') > 0 "
    "THEN substr(tm.file_name, 1, instr(tm.file_name, '.') - 1) "
    "ELSE tm.file_name END)) = ?3",
    "server", "Erro ao preparar query target_midias: ", "Erro ao buscar target_midias: "};

// Only an exact name counts here, and only files whose verdict is 'valid'.
constexpr DuplicateSource kFolderSource{
    "SELECT mf.target_id, t.name, t.type, f.full_path, mf.created_at "
    "FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
    "LEFT JOIN targets t ON t.id = mf.target_id "
    "WHERE f.file_name = ?1 AND mf.status = 'valid'",
    "local_folder",
    "Erro ao preparar query monitoring_files: ", "Erro ao buscar monitoring_files: "};

// Narrower than `TOVREL_OPEN_STATUSES`: an upload that is still 'preparing' is not reported as a
// duplicate place.
constexpr DuplicateSource kQueueSource{
    "SELECT u.target_id, t.name, t.type, u.file_path, u.created_at "
    "FROM uploads u LEFT JOIN targets t ON t.id = u.target_id "
    "WHERE u.file_name = ?1 AND u.status IN ('pending', 'uploading', 'retrying')",
    "local_queue", "Erro ao preparar query uploads: ", "Erro ao buscar uploads: "};

// Finds the same content under another name. Files with the same name are shut out by ?2 because
// `kFolderSource` has already listed them; without that test they would appear twice.
constexpr DuplicateSource kContentSource{
    "SELECT mf.target_id, t.name, t.type, f.full_path, mf.created_at "
    "FROM monitoring_files mf INNER JOIN files f ON f.id = mf.file_id "
    "LEFT JOIN targets t ON t.id = mf.target_id "
    "WHERE f.checksum = ?1 AND f.file_name != ?2 AND mf.status = 'valid'",
    "local_folder", "Erro ao preparar query checksum: ", "Erro ao buscar por checksum: "};

// Appends to `out` and leaves what earlier sources found in place. Only a failed prepare or bind
// is an error, and both come before the first append.
std::expected<void, std::string> collect_duplicates(database::Connection& conn,
                                                    const DuplicateSource& source,
                                                    const Params& params,
                                                    std::vector<DuplicateLocation>& out) {
  auto stmt = conn.prepare(source.sql);
  if (!stmt) return std::unexpected(std::string(source.prepare_error) + stmt.error().text());
  if (auto bound = stmt->bind_all(params); !bound) {
    return std::unexpected(std::string(source.run_error) + bound.error().text());
  }
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) return {};
    DuplicateLocation place;
    std::optional<std::string> name;
    std::optional<std::string> type;
    ColumnReader read(stmt->row());
    read(0, place.target_id)(1, name)(2, type)(3, place.file_path)(4, place.uploaded_at);
    if (read.error()) continue;
    // The left join gives no name or type when the target's row is missing; the place is kept with
    // an empty name and the type "album".
    place.target_name = name.value_or("");
    place.target_type = type.value_or("album");
    place.location = std::string(source.location);
    out.push_back(std::move(place));
  }
}

// "asc" in any letter case gives ASC; no value or any other text gives DESC. The caller's text
// does not reach the SQL, only one of these two literals does.
std::string_view order_direction(const std::optional<std::string>& dir) {
  return dir && shared::iequals_ascii(*dir, "asc") ? "ASC" : "DESC";
}

// The statuses of the uploads still to send, as the open-rows indexes' condition reads them.
#define TOVREL_OPEN_STATUSES "u.status IN ('preparing', 'pending', 'uploading', 'retrying')"

// The queue's kept counts, as the rows of `uploads` a total counts.
#define TOVREL_KEPT_UPLOADS "(SELECT target_id, status, files FROM upload_counts) u"

// The two families of the paginated query: monitored files and the target's queue. A page
// first picks its rows' ids from one table in a sort index's order (ties newest id first), then
// reads the full rows of those alone; a verdict row of a `files` row carries its name and size.
struct SortKey {
  std::string_view column;
  std::string_view index;  // empty: the database's own choice
};

struct PageFamily {
  std::string_view count_from;  // "SELECT COUNT(*) FROM ... WHERE" and the rows listed at all
  std::string_view kept_count;  // the same count from the kept counts, where no name or media
                                // filter narrows it
  std::string_view kept_table;  // the kept counts per status, aliased as the table
  // The alias must be the last word, since the page reader takes what follows the last space as
  // the prefix of `rowid`: "uploads u" gives "u".
  std::string_view table;       // the table as the id pick reads it
  // Placed directly before the other conditions, so a non-empty text must end in "AND ".
  std::string_view listed;      // condition on every picked row, or empty
  // Holds one "{}", which takes the id pick as a subquery.
  std::string_view page_rows;   // the full rows of the picked ids, in the pick's order
  // Second sort key. Without it, rows with equal sort values could change places between two
  // reads, and a row could show on two pages or on none.
  std::string_view tie;
  SortKey status, name, size, created;
  std::string_view name_filter;
  std::string_view media_column;
  std::string_view target_column;
};

// Name and size are read from columns of `monitoring_files` itself, so sorting and searching need
// no join during the pick. Rows without a `file_row_size` are left out of the direct count and of
// the pick alike, so the two agree. SQLite does not reorder a CROSS JOIN, which keeps the picked
// ids as the outer loop. `kept_table` is empty because only uploads are read status by status.
constexpr PageFamily kMonitoringFamily{
    "SELECT COUNT(*) FROM monitoring_files mf WHERE mf.file_row_size IS NOT NULL AND",
    "SELECT COALESCE(SUM(mf.files), 0) FROM (SELECT target_id, status, files FROM "
    "monitor_stats_counts WHERE scope = 'verdicts') mf WHERE",
    "",
    "monitoring_files mf",
    "mf.file_row_size IS NOT NULL AND ",
    TOVREL_MONITORING_FILE_COLUMNS
    "FROM ({}) p CROSS JOIN monitoring_files mf "
    "ON mf.rowid = p.page_row " TOVREL_MONITORING_FILE_JOINS,
    "mf.file_id",
    {"mf.status", "idx_monitoring_files_target_status_size"},
    {"mf.file_row_name", "idx_monitoring_files_page_name"},
    {"mf.file_row_size", "idx_monitoring_files_page_size"},
    {"mf.created_at", "idx_monitoring_files_page_created"},
    "mf.file_row_name",
    "(SELECT media_type FROM files WHERE id = mf.file_id)",
    "mf.target_id"};

// The kept counts are aliased `u` like the table itself, so one condition text on `u.target_id`
// and `u.status` fits both the direct and the kept count. Name and size name no index here because
// the right one depends on the mode, which `page_walk` decides.
constexpr PageFamily kUploadFamily{"SELECT COUNT(*) FROM uploads u WHERE",
                                   "SELECT COALESCE(SUM(u.files), 0) FROM " TOVREL_KEPT_UPLOADS
                                   " WHERE",
                                   TOVREL_KEPT_UPLOADS,
                                   "uploads u",
                                   "",
                                   TOVREL_UPLOAD_FILE_COLUMNS
                                   "FROM ({}) p CROSS JOIN uploads u "
                                   "ON u.rowid = p.page_row " TOVREL_UPLOAD_FILE_JOINS,
                                   "u.id",
                                   {"u.status", ""},
                                   {"u.file_name", ""},
                                   {"u.file_size", ""},
                                   {"u.created_at", "idx_uploads_created_at"},
                                   "u.file_name",
                                   "u.media_type",
                                   "u.target_id"};

// The mode's family and its fixed condition (none for "discovered"); none for an unknown mode.
std::optional<std::pair<const PageFamily*, std::string_view>> mode_filter(std::string_view mode) {
  // The answers point at the two family constants instead of copying them, because `page_walk` and
  // the page query tell the families apart by address.
  if (mode == "discovered") return std::pair{&kMonitoringFamily, std::string_view{}};
  // "ignored" here is every verdict but 'valid' (the short list of the same name means files
  // without an upload).
  if (mode == "ignored")
    return std::pair{&kMonitoringFamily, std::string_view("mf.status != 'valid'")};
  if (mode == "enqueued")
    return std::pair{&kUploadFamily, std::string_view("u.status = 'pending'")};
  if (mode == "uploaded") return std::pair{&kUploadFamily, std::string_view("u.status = 'done'")};
  if (mode == "uploading") {
    return std::pair{&kUploadFamily, std::string_view("u.status IN ('uploading', 'retrying')")};
  }
  if (mode == "failed") return std::pair{&kUploadFamily, std::string_view("u.status = 'failed'")};
  if (mode == "active") return std::pair{&kUploadFamily, std::string_view(TOVREL_OPEN_STATUSES)};
  return std::nullopt;
}

// Returns a reference into the family, and callers compare its address with the family's members,
// so it must not become a copy. No order or an unknown one sorts by creation time.
const SortKey& sort_key(const PageFamily& family, const std::optional<std::string>& order_by) {
  if (order_by == "status") return family.status;
  if (order_by == "file_name") return family.name;
  if (order_by == "file_size") return family.size;
  return family.created;
}

// The index a page by name or size walks, and the condition that lets the pick use it: the
// target's finished uploads hold exactly the rows of an unfiltered "uploaded" page, its open
// ones those of an "active" page and, with the status read from the index, an "enqueued" one. A
// page of any depth then walks no other row and sorts nothing but equal keys.
struct PageWalk {
  std::string_view index;
  std::string_view condition;  // added to the pick's conditions, or empty
};

PageWalk page_walk(const MonitoringFilesQueryParams& p, const PageFamily& family,
                   const SortKey& sort) {
  const bool by_name = &sort == &family.name;
  // A search or a media filter, a monitored-files mode, or an order other than name or size keeps
  // the sort key's own index and adds no condition.
  if (&family != &kUploadFamily || p.search || p.media_type ||
      !(by_name || &sort == &family.size)) {
    return {sort.index, {}};
  }
  if (p.mode == "uploaded") {
    return {by_name ? "idx_uploads_done_target_name" : "idx_uploads_done_target_size", {}};
  }
  if (p.mode == "active" || p.mode == "enqueued") {
    // 'pending' is itself one of the open statuses, so the added condition drops no row from an
    // "enqueued" page. It is there to show SQLite that the index's own condition holds, because
    // INDEXED BY makes the prepare fail when the named index cannot be used. The "active" mode
    // already carries that condition.
    return {by_name ? "idx_uploads_open_target_name" : "idx_uploads_open_target_size",
            p.mode == "enqueued" ? " AND " TOVREL_OPEN_STATUSES : ""};
  }
  return {sort.index, {}};
}

// The offset of a page (page 0 counts as 1); none when it does not fit a signed 64-bit value.
std::optional<std::int64_t> page_offset(std::uint64_t page, std::uint64_t per_page) {
  // Page 3 of 50 rows starts at offset 100; pages 0 and 1 both start at 0.
  const std::uint64_t index = page == 0 ? 0 : page - 1;
  std::uint64_t offset = 0;
  // Unchecked, the product would wrap: page 2^63 + 1 with 2 rows a page gives 2^64, which wraps to
  // 0 and would show the first rows again.
  if (__builtin_mul_overflow(index, per_page, &offset)) return std::nullopt;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(offset);
}

// Rounds up: 101 rows at 50 a page give (101 + 49) / 50 = 3 pages, 100 rows give 2 and no rows
// give 0. A page size of 0 returns early, as it would divide by zero. The saturating sum keeps a
// huge page size from wrapping, so 10 rows with the largest size still give 1 page.
std::uint64_t page_count(std::int64_t total, std::uint64_t per_page) {
  if (per_page == 0) return 0;
  const auto rows = static_cast<std::uint64_t>(total < 0 ? 0 : total);
  return shared::saturating_add(rows, per_page - 1) / per_page;
}

}  // namespace

Json MonitoringFileDetails::to_json() const {
  Json j = Json::object();
  j["file_id"] = file_id;
  j["file_path"] = file_path;
  j["file_name"] = file_name;
  j["target_id"] = target_id;
  j["target_name"] = shared::nullable(target_name);
  j["status"] = status;
  j["file_extension"] = shared::nullable(file_extension);
  j["file_size"] = file_size;
  j["created_at"] = created_at;
  j["root_path"] = shared::nullable(root_path);
  j["subfolder"] = shared::nullable(subfolder);
  j["media_type"] = shared::nullable(media_type);
  return j;
}

Json FileChecksumInfo::to_json() const {
  Json j = Json::object();
  j["file_id"] = file_id;
  j["file_name"] = file_name;
  j["checksum"] = shared::nullable(checksum);
  j["file_size"] = file_size;
  j["discovered_at"] = shared::nullable(discovered_at);
  j["full_path"] = full_path;
  return j;
}

Json DuplicateLocation::to_json() const {
  Json j = Json::object();
  j["target_id"] = target_id;
  j["target_name"] = target_name;
  j["target_type"] = target_type;
  j["location"] = location;
  j["file_path"] = shared::nullable(file_path);
  j["uploaded_at"] = shared::nullable(uploaded_at);
  return j;
}

Json MonitoringFilesPaginatedResult::to_json() const {
  Json j = Json::object();
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.to_json());
  j["items"] = std::move(list);
  j["total"] = total;
  j["page"] = page;
  j["per_page"] = per_page;
  j["total_pages"] = total_pages;
  return j;
}

// Only the record's shape is read here. An unknown mode is refused later by
// `query_monitoring_files_page`, and an unknown order falls back to creation time in `sort_key`.
std::expected<MonitoringFilesQueryParams, std::string> MonitoringFilesQueryParams::from_json(
    const nlohmann::json& value) {
  auto fields = shared::RecordFields::from(value, "struct MonitoringFilesQueryParams");
  if (!fields) return std::unexpected(std::move(fields.error()));
  MonitoringFilesQueryParams p;
  fields->required("target_id", p.target_id)
      .required("mode", p.mode)
      .required("page", p.page)
      .required("per_page", p.per_page)
      .optional("search", p.search)
      .optional("status", p.status)
      .optional("media_type", p.media_type)
      .optional("order_by", p.order_by)
      .optional("order_dir", p.order_dir);
  return fields->finish(std::move(p));
}

ScopeQuery build_monitoring_files_scope_query(const std::optional<std::string>& target_id,
                                              std::uint64_t limit, bool without_upload) {
  std::string sql(kMonitoringFileSelect);
  if (without_upload) {
    // Joined on the file and the target together, so an upload of the same file to another target
    // does not count. Keeping the rows where `u.id` is NULL then leaves the files with no upload
    // of their own.
    sql += " LEFT JOIN uploads u ON u.file_id = mf.file_id AND u.target_id = mf.target_id";
  }
  Params params;
  std::vector<std::string_view> where;
  if (target_id) {
    where.push_back("mf.target_id = ?1");
    params.emplace_back(*target_id);
  }
  if (without_upload) where.push_back("u.id IS NULL");
  if (!where.empty()) sql += " WHERE " + fmt::format("{}", fmt::join(where, " AND "));
  // The limit's number depends on whether a target was given: ?2 with one, ?1 without. It is taken
  // before the limit is added to `params`, hence the + 1.
  sql += fmt::format(" ORDER BY mf.created_at DESC LIMIT ?{}", params.size() + 1);
  params.emplace_back(bound_limit(limit));
  return {std::move(sql), std::move(params)};
}

// Positions 0 to 11 follow both SELECT macros, so a column added or moved in one must be changed
// in the other and here.
std::expected<MonitoringFileDetails, SqlError> map_monitoring_file_details(const Row& row) {
  MonitoringFileDetails d;
  ColumnReader read(row);
  read(0, d.file_id)(1, d.file_path)(2, d.file_name)(3, d.target_id)(4, d.target_name);
  read(5, d.status)(6, d.file_extension)(7, d.file_size)(8, d.created_at)(9, d.root_path);
  read(10, d.subfolder)(11, d.media_type);
  if (read.error()) return std::unexpected(*read.error());
  return d;
}

// One row that cannot be read, or a failing step, fails the whole list, unlike the duplicate
// search, so a list that comes back is complete.
std::expected<std::vector<MonitoringFileDetails>, std::string> collect_monitoring_file_details(
    database::Statement& stmt, const Params& params) {
  if (auto bound = stmt.bind_all(params); !bound) {
    return std::unexpected("Erro ao executar query: " + bound.error().text());
  }
  std::vector<MonitoringFileDetails> out;
  while (true) {
    auto more = stmt.step();
    if (!more) return std::unexpected("Erro ao coletar resultados: " + more.error().text());
    if (!*more) return out;
    auto item = map_monitoring_file_details(stmt.row());
    if (!item) return std::unexpected("Erro ao coletar resultados: " + item.error().text());
    out.push_back(std::move(*item));
  }
}

std::expected<std::vector<MonitoringFileDetails>, std::string> query_discovered_files(
    const std::optional<std::string>& target_id, std::uint64_t limit) {
  const auto q = build_monitoring_files_scope_query(target_id, limit, false);
  return run_list(q.sql, q.params);
}

std::expected<std::vector<MonitoringFileDetails>, std::string> query_ignored_files(
    const std::optional<std::string>& target_id, std::uint64_t limit) {
  const auto q = build_monitoring_files_scope_query(target_id, limit, true);
  return run_list(q.sql, q.params);
}

std::expected<std::vector<MonitoringFileDetails>, std::string> query_files_by_status(
    std::string_view target_id, std::string_view status, std::uint64_t limit) {
  // Built on the first call and then reused; the language makes that first initialization safe
  // between threads.
  static const std::string sql = std::string(kMonitoringFileSelect) +
                                 " WHERE mf.target_id = ?1 AND mf.status = ?2"
                                 " ORDER BY mf.created_at DESC LIMIT ?3";
  return run_list(sql, {target_id, status, bound_limit(limit)});
}

// A status without files has no entry, instead of an entry of zero, because the counts come from a
// GROUP BY.
std::expected<StatusCounts, std::string> query_count_files_by_status(std::string_view target_id) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(
      "SELECT status, COUNT(*) AS count FROM monitoring_files WHERE target_id = ?1 "
      "GROUP BY status");
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().text());
  if (auto bound = stmt->bind(1, target_id); !bound) {
    return std::unexpected("Erro ao executar query: " + bound.error().text());
  }
  // Unreadable rows are left out, and a failing step ends the counts.
  StatusCounts counts;
  while (true) {
    auto more = stmt->step();
    if (!more || !*more) return counts;
    std::string status;
    std::int64_t count = 0;
    ColumnReader read(stmt->row());
    read(0, status)(1, count);
    if (!read.error()) counts[std::move(status)] = count;
  }
}

std::expected<std::optional<FileChecksumInfo>, std::string> query_file_checksum_info(
    std::int64_t file_id) {
  static const std::string sql = std::string(kChecksumColumns) + " WHERE id = ?1";
  return checksum_info(sql, file_id, "Erro ao buscar arquivo: ");
}

// When several rows carry the same path, the one with the highest id is taken.
std::expected<std::optional<FileChecksumInfo>, std::string> query_file_checksum_info_by_path(
    std::string_view path) {
  static const std::string sql =
      std::string(kChecksumColumns) + " WHERE full_path = ?1 ORDER BY id DESC LIMIT 1";
  return checksum_info(sql, path, "Erro ao buscar arquivo por path: ");
}

// Composing to NFC first makes an "é" stored as one character and one stored as "e" plus an accent
// give the same key. "  Foto.JPG " becomes "foto.jpg".
std::string normalize_file_name_key(std::string_view text) {
  return shared::to_lower_unicode(shared::trim_whitespace(shared::to_nfc(text)));
}

// Cuts at the last dot: "foto.final.jpg" gives "foto.final", and a name without a dot is returned
// whole. The result is a view into `name`, which must outlive it.
std::string_view file_name_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::expected<std::vector<DuplicateLocation>, std::string> query_duplicate_locations(
    std::string_view file_name, const std::optional<std::string>& checksum) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  const std::string name_key = normalize_file_name_key(file_name);
  // The stem is cut before normalizing, so blanks in front of the dot are trimmed too: "foto .jpg"
  // gives "foto".
  const std::string stem_key = normalize_file_name_key(file_name_stem(file_name));

  std::vector<DuplicateLocation> out;
  // The sources run in a fixed order and their places stay in it: server, folder, queue, then
  // content. The first error ends the search, and the places already found are not returned.
  auto step = [&](const DuplicateSource& source, const Params& params) {
    return collect_duplicates(**conn, source, params, out);
  };
  if (auto r = step(kRemoteSource, {file_name, name_key, stem_key}); !r)
    return std::unexpected(r.error());
  if (auto r = step(kFolderSource, {file_name}); !r) return std::unexpected(r.error());
  if (auto r = step(kQueueSource, {file_name}); !r) return std::unexpected(r.error());
  // Every file carrying this placeholder would match every other one, so it is not used to search
  // by content.
  if (checksum && *checksum != kMockChecksum) {
    if (auto r = step(kContentSource, {*checksum, file_name}); !r) {
      return std::unexpected(r.error());
    }
  }
  return out;
}

std::expected<MonitoringFilesPaginatedResult, std::string> query_monitoring_files_page(
    const MonitoringFilesQueryParams& p) {
  auto conn = database::repositories::checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // An offset that does not fit is not refused here, because the answer still reports the total
  // and the page count.
  const auto offset = page_offset(p.page, p.per_page);
  const auto filter = mode_filter(p.mode);
  if (!filter) return std::unexpected("Modo inválido: " + p.mode);
  const PageFamily& family = *filter->first;

  // The target id is always ?1, and the count and the page share this condition and its
  // parameters.
  std::vector<std::string> where{fmt::format("{} = ?1", family.target_column)};
  Params params{p.target_id};
  if (!filter->second.empty()) where.emplace_back(filter->second);
  // The value is added before its number is read from `params.size()`. A "discovered" page with a
  // status and a search ends up as "mf.target_id = ?1 AND mf.status = ?2 AND mf.file_row_name LIKE
  // ?3".
  const auto bind = [&](std::string_view column, std::string_view op, std::string value) {
    params.emplace_back(std::move(value));
    where.push_back(fmt::format("{} {} ?{}", column, op, params.size()));
  };
  // An upload mode already fixes its statuses, so `status` is not applied to that family.
  if (&family == &kMonitoringFamily && p.status) bind("mf.status", "=", *p.status);
  if (p.search) bind(family.name_filter, "LIKE", "%" + *p.search + "%");
  if (p.media_type) bind(family.media_column, "=", *p.media_type);
  const std::string condition = fmt::format("{}", fmt::join(where, " AND "));

  // One snapshot for the count and the page: a page read from the far end counts on the total.
  std::optional<database::Transaction> snapshot;
  // An open transaction already gives one view of the data, and SQLite does not allow a second
  // BEGIN inside it. The snapshot is held in a local of the whole function, so it spans the count
  // and every page read.
  if (!(*conn)->in_transaction()) {
    auto begun = (*conn)->transaction();
    if (!begun) return std::unexpected("Erro ao contar: " + begun.error().text());
    snapshot.emplace(std::move(*begun));
  }
  namespace paging = database::repositories::paging;
  const SortKey& sort = sort_key(family, p.order_by);
  // A queue page by status reads each status in turn, by id: the id index is walked where the
  // status is a large part of the uploads (no index holds the status in id order, as a status
  // write would rewrite it).
  const bool by_status_groups = &family == &kUploadFamily && &sort == &family.status;
  std::vector<std::pair<std::string, std::int64_t>> groups;
  std::int64_t uploads = 0;
  // Without a name or media filter the totals come from the kept counts.
  const bool kept = !p.search && !p.media_type;
  if (by_status_groups) {
    // Both forms give one row per status with its count, in status order, plus the number of all
    // uploads repeated on each row for the index choice below. The HAVING clause drops statuses
    // whose kept count has fallen to zero, as counting the rows directly would not show them
    // either.
    const std::string count_sql =
        kept ? fmt::format(
                   "SELECT u.status, SUM(u.files), (SELECT COALESCE(SUM(files), 0) FROM "
                   "upload_counts) FROM {} WHERE {} GROUP BY u.status HAVING SUM(u.files) > 0 "
                   "ORDER BY u.status",
                   family.kept_table, condition)
             : fmt::format(
                   "SELECT u.status, COUNT(*), (SELECT COUNT(*) FROM uploads) FROM uploads u "
                   "WHERE {} GROUP BY u.status ORDER BY u.status",
                   condition);
    auto counted = (*conn)->query_map<std::pair<std::string, std::int64_t>>(
        count_sql, params,
        [&](const Row& row) -> std::expected<std::pair<std::string, std::int64_t>, SqlError> {
          auto status = row.get<std::string>(0);
          auto rows = row.get<std::int64_t>(1);
          auto all = row.get<std::int64_t>(2);
          if (!status) return std::unexpected(status.error());
          if (!rows) return std::unexpected(rows.error());
          if (!all) return std::unexpected(all.error());
          // Each row writes the same number. With no group it stays 0, which does no harm since no
          // group is then read.
          uploads = *all;
          return std::pair{std::move(*status), *rows};
        });
    if (!counted) return std::unexpected("Erro ao contar: " + counted.error().text());
    groups = std::move(*counted);
  }
  std::int64_t counted_rows = 0;
  for (const auto& group : groups) counted_rows += group.second;
  // The groups already cover every matching upload, so their sum saves a second count. Both count
  // texts end where a condition can follow, and their aliases are those the condition uses.
  auto total =
      by_status_groups
          ? std::expected<std::int64_t, SqlError>(counted_rows)
          : (*conn)->query_scalar<std::int64_t>(
                fmt::format("{} {}", kept ? family.kept_count : family.count_from, condition),
                params);
  if (!total) return std::unexpected("Erro ao contar: " + total.error().text());

  MonitoringFilesPaginatedResult result;
  result.total = *total;
  // The asked page is echoed as it came, so page 0 is reported as 0 although it reads like page 1.
  result.page = p.page;
  result.per_page = p.per_page;
  result.total_pages = page_count(*total, p.per_page);
  // A page beyond any signed offset holds nothing.
  if (!offset) return result;

  const std::string_view direction = order_direction(p.order_dir);
  // The rows of the window among those `extra` narrows further, in the page's order.
  const auto read_part = [&](std::string_view extra, Params values, std::string_view index,
                             const paging::PageWindow& window) -> std::expected<void, std::string> {
    // The limit and the offset take the two numbers after the values already bound. `values` is
    // taken by copy because both are appended to it below.
    const std::size_t n = values.size() + 1;
    // An "uploaded" page by size gives "SELECT u.rowid AS page_row FROM uploads u INDEXED BY
    // idx_uploads_done_target_size WHERE u.target_id = ?1 AND u.status = 'done' ORDER BY
    // u.file_size DESC, u.id DESC LIMIT ?2 OFFSET ?3". Read from the end, both sort directions are
    // flipped.
    const std::string pick = fmt::format(
        "SELECT {}.rowid AS page_row FROM {}{}{} WHERE {}{}{} ORDER BY {} {}, {} {} "
        "LIMIT ?{} OFFSET ?{}",
        family.table.substr(family.table.rfind(' ') + 1), family.table,
        index.empty() ? "" : " INDEXED BY ", index, family.listed, condition, extra, sort.column,
        window.from_end ? paging::reversed(direction) : direction, family.tie,
        window.from_end ? "ASC" : "DESC", n, n + 1);
    // The format text is picked at run time, so it cannot be checked while compiling; a literal
    // brace added to `page_rows` would have to be doubled.
    const std::string sql = fmt::format(fmt::runtime(family.page_rows), pick);
    auto stmt = (*conn)->prepare(sql);
    if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().text());
    values.emplace_back(window.take);
    values.emplace_back(window.skip);
    auto items = collect_monitoring_file_details(*stmt, values);
    if (!items) return std::unexpected(std::move(items.error()));
    // The sort column and the tie were both flipped for a read from the end, so turning the rows
    // around restores the exact page order. Flipping only one of them would leave equal keys in
    // the wrong order.
    if (window.from_end) std::reverse(items->begin(), items->end());
    for (auto& item : *items) result.items.push_back(std::move(item));
    return {};
  };
  if (!by_status_groups) {
    const auto window = paging::page_window(*total, *offset, bound_limit(p.per_page));
    const PageWalk walk = page_walk(p, family, sort);
    if (auto part = read_part(walk.condition, params, walk.index, window); !part) {
      return std::unexpected(part.error());
    }
    return result;
  }
  // The counts arrive in ascending status order, so a descending page starts with the last group.
  if (direction == "DESC") std::reverse(groups.begin(), groups.end());
  std::int64_t skip = *offset;
  std::int64_t wanted = bound_limit(p.per_page);
  bool read_any = false;
  for (const auto& [status, rows] : groups) {
    // Stops once the page is full. A page size of 0 stops at the first group and falls to the
    // empty read after the loop.
    if (wanted <= 0) break;
    // Passes over whole groups before the page without reading them. With 30 'pending' and 50
    // 'uploading' rows, page 3 of 20 in ascending order has offset 40: the first group takes 30
    // off, and reading starts at offset 10 of the second.
    if (skip >= rows) {
      skip -= rows;
      continue;
    }
    const auto window = paging::page_window(rows, skip, wanted);
    // A fresh copy for each group, so the status gets the next free number, ?2 when only the
    // target is bound, and does not pile up from group to group.
    Params values = params;
    values.emplace_back(status);
    const std::string extra = fmt::format(" AND u.status = ?{}", values.size());
    // SQLite gives names of this form to the indexes it makes for PRIMARY KEY and UNIQUE
    // constraints. Changing those constraints on `uploads` can rename or remove this one, and the
    // pick would then fail to prepare. An empty name leaves the choice to the database.
    const std::string_view index =
        paging::walk_is_cheaper(uploads, rows, window) ? "sqlite_autoindex_uploads_1" : "";
    if (auto part = read_part(extra, std::move(values), index, window); !part) {
      return std::unexpected(part.error());
    }
    read_any = true;
    wanted -= window.take;
    // Only the first group read can be entered partway; the ones after it start at their first
    // row.
    skip = 0;
  }
  // An empty page still runs its statement, so a broken one fails on an empty list too.
  if (!read_any) {
    if (auto part = read_part("", params, "", paging::PageWindow{}); !part) {
      return std::unexpected(part.error());
    }
  }
  return result;
}

std::expected<std::vector<MonitoringFileDetails>, std::string> get_discovered_files(
    const std::optional<std::string>& target_id, std::optional<std::uint64_t> limit) {
  // The default limit is filled in here, so the query function takes a definite number.
  return guarded(
      [&] { return query_discovered_files(target_id, limit.value_or(kDiscoveredFilesLimit)); });
}

std::expected<std::vector<MonitoringFileDetails>, std::string> get_ignored_files(
    const std::optional<std::string>& target_id, std::optional<std::uint64_t> limit) {
  return guarded(
      [&] { return query_ignored_files(target_id, limit.value_or(kIgnoredFilesLimit)); });
}

std::expected<std::vector<MonitoringFileDetails>, std::string> get_files_by_status(
    const std::string& target_id, const std::string& status, std::optional<std::uint64_t> limit) {
  return guarded([&] {
    return query_files_by_status(target_id, status, limit.value_or(kFilesByStatusLimit));
  });
}

std::expected<Json, std::string> count_files_by_status(const std::string& target_id) {
  return guarded([&]() -> std::expected<Json, std::string> {
    auto counts = query_count_files_by_status(target_id);
    if (!counts) return std::unexpected(std::move(counts.error()));
    // A target without monitored files gives an empty object, not null.
    Json out = Json::object();
    for (const auto& [status, count] : *counts) out[status] = count;
    return out;
  });
}

std::expected<std::optional<FileChecksumInfo>, std::string> get_file_checksum_info(
    std::int64_t file_id) {
  return guarded([&] { return query_file_checksum_info(file_id); });
}

std::expected<std::optional<FileChecksumInfo>, std::string> get_file_checksum_info_by_path(
    const std::string& path) {
  return guarded([&] { return query_file_checksum_info_by_path(path); });
}

std::expected<std::vector<DuplicateLocation>, std::string> get_duplicate_locations(
    const std::string& file_name, const std::optional<std::string>& checksum) {
  return guarded([&] { return query_duplicate_locations(file_name, checksum); });
}

std::expected<MonitoringFilesPaginatedResult, std::string> query_monitoring_files_paginated(
    const MonitoringFilesQueryParams& params) {
  const auto start = std::chrono::steady_clock::now();
  // `guarded` turns a throw into an error result, so a failing page is timed and logged like any
  // other.
  auto result = guarded([&] { return query_monitoring_files_page(params); });
  const std::uint64_t elapsed = runtime::whole_ms(std::chrono::steady_clock::now() - start);
  const bool slow = is_slow(elapsed, kSlowPageMs);
  // A failed query is logged at the same levels as a good one, chosen by duration alone; it shows
  // as result "error" with a total of -1.
  telemetry::log(slow ? telemetry::Level::Warn : telemetry::Level::Debug, kTarget,
                 timing_message("query_monitoring_files_paginated", elapsed, kSlowPageMs),
                 {{"target_id", params.target_id},
                  {"mode", params.mode},
                  {"page", params.page},
                  {"per_page", params.per_page},
                  {"total", result ? result->total : std::int64_t{-1}},
                  {"duration_ms", elapsed},
                  {"result", result ? "success" : "error"}});
  // Done only for a page that succeeded, and after the time was taken, so it does not count in the
  // logged duration.
  if (result) database::give_memory_back_after_page(result->total);
  return result;
}

}  // namespace tovrel::interface::monitoring
