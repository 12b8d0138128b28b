/*
 * Serves the uploads list: filtered pages, statistics, and the retry, cancel and clear of upload
 * rows. UploadsQueryParams arrive as JSON, build_where_clause turns them into one condition text
 * and its values in matching order, and the page, statistics, filtered retry and filtered clear
 * put that clause into their SQL. Retries move failed rows back to pending and signal them,
 * cancels end waiting rows, and clears delete failed and cancelled ones. Where rows end or go,
 * their open multipart uploads are read inside the transaction and released only after its commit.
 */
#include "database/repositories/uploads_pagination.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/paging.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "shared/error_helpers.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::uploads_pagination {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::uploads_pagination";

// The aliases `u` and `f` are the ones the clause's conditions use. The inner join leaves out
// uploads without a `files` row, while the left join keeps those whose target has no row.
constexpr std::string_view kJoined =
    "FROM uploads u INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id = "
    "t.id ";

// The uploads these lists show: those with a `files` row, whose copies are then set (the
// statistics, counts and page orders read `uploads` and its indexes alone).
constexpr std::string_view kListed = "FROM uploads u WHERE u.file_row_size IS NOT NULL";

// The order must match read_entry, which reads positions 0 to 20; `full_path` there becomes the
// record's file_path.
constexpr std::string_view kPageColumns =
    "SELECT u.id, u.file_id, u.target_id, t.name as target_name, u.monitoring_id, u.folder_name, "
    "u.subfolder, u.status, u.progress, u.retries, u.error, u.discovered_at, u.upload_started_at, "
    "u.uploaded_at, u.created_at, u.updated_at, f.file_name, f.full_path, f.file_size, "
    "f.file_mime, f.media_type ";

// The twelve sums over the rows of one status each (`n` rows of `bytes`).
constexpr std::string_view kStatsColumns =
    "SELECT COALESCE(SUM(n), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN n ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN n ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'done' THEN n ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('failed', 'cancelled') THEN n ELSE 0 END), 0), "
    "COALESCE(SUM(bytes), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN bytes ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN bytes ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'done' THEN bytes ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status IN ('failed', 'cancelled') THEN bytes ELSE 0 END), 0), "
    // Cancelled rows apart: the failed group holds them, the clear of finished rows keeps them.
    "COALESCE(SUM(CASE WHEN status = 'cancelled' THEN n ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN status = 'cancelled' THEN bytes ELSE 0 END), 0) ";

// The kept counts as rows of `uploads` would show them (a manual upload's monitoring is NULL),
// for the clause's status, target and monitoring conditions.
constexpr std::string_view kCounted =
    "FROM (SELECT target_id, NULLIF(monitoring_id, 0) AS monitoring_id, status, files, listed, "
    "bytes FROM upload_counts) u ";

// The kept counts answer a filter of status, target and monitoring alone.
bool counted_filter(const UploadsQueryParams& p) {
  // `upload_counts` keeps no names, dates, sizes or media types, so any filter on those has to
  // read `uploads` itself. A filter of status and target is answered from the counts; add a search
  // and it no longer is. The monitoring_only and manual_only flags need no test, as they only
  // become conditions on `monitoring_id`.
  return !p.search && !p.date_from && !p.date_to && !p.min_size && !p.max_size && !p.media_type;
}

constexpr std::uint64_t kDefaultPerPage = 50;
// Bounds how long one clear transaction holds the database, and how many values a statement binds:
// the first update of a clear binds the ids twice, so 500 at most.
constexpr std::size_t kClearChunk = 250;
// Slept between chunks, when no transaction of the clear is open, so other writers get a turn.
constexpr std::chrono::milliseconds kChunkPause{10};
// Counts the first try too, so there are five waits between six attempts; kWaits must have one
// entry fewer than this number.
constexpr std::uint32_t kClearAttempts = 6;

// Busy or locked database, or no pooled connection in time (lower-cased texts).
constexpr std::string_view kClearRetryable[] = {
    "database is locked",
    "database locked",
    "database table is locked",
    "database is busy",
    "database busy",
    "timed out waiting for connection",
    "timeout waiting for connection",
    "connection pool exhausted",
    "pool timed out",
};

// Searches for the phrases anywhere in the lower-cased text, so the Portuguese prefix put before
// the database's own message does not matter. New entries in the list must be lower case to match.
bool is_busy_clear_error(std::string_view error) {
  const std::string lower = shared::to_lower_ascii(error);
  return std::any_of(
      std::begin(kClearRetryable), std::end(kClearRetryable),
      [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

// Gives MonitoringIdFilter::from_json the plain function form that the record reader takes for a
// field.
std::expected<MonitoringIdFilter, std::string> read_monitoring_filter(const nlohmann::json& v) {
  return MonitoringIdFilter::from_json(v);
}

// Fills the entry from the columns and then derives the error kind and the user's text from the
// stored error.
std::expected<UploadEntryPaginated, SqlError> read_entry(const Row& row) {
  UploadEntryPaginated e;
  ColumnReader read(row);
  read(0, e.id)(1, e.file_id)(2, e.target_id)(3, e.target_name)(4, e.monitoring_id)(
      5, e.folder_name)(6, e.subfolder)(7, e.status)(8, e.progress)(9, e.retries)(10, e.error)(
      11, e.discovered_at)(12, e.upload_started_at)(13, e.uploaded_at)(14, e.created_at)(
      15, e.updated_at)(16, e.file_name)(17, e.file_path)(18, e.file_size)(19, e.file_mime)(
      20, e.media_type);
  if (read.error()) return std::unexpected(*read.error());
  // Neither derived field comes from a column; an upload without an error leaves both empty.
  if (e.error) {
    e.error_kind =
        std::string(shared::upload_error_kind_text(shared::classify_upload_error(*e.error)));
    e.error_user_message = error_user_message(*e.error);
  }
  return e;
}

std::expected<std::string, SqlError> read_id(const Row& row) { return row.get<std::string>(0); }

// A page's sort column, the index that holds the uploads in its order with all a page reads
// (`index`), and the one that holds them in its order alone (`walk`): its entries never change
// after the insert, so status writes leave it be, and a page walking it looks up each row's
// status and filters in the table. `done` holds the finished uploads alone in the page's order
// (for the direction asked) with the target and size a page filters on.
struct SortIndex {
  // The expression the page orders by, put into the SQL as text, so it must come from the fixed
  // names below.
  std::string_view column;
  // Forced on each rank group with INDEXED BY unless a walk replaces it; empty leaves the choice
  // to the planner.
  std::string_view index;
  // Empty when the order has no such index; the sort column then goes into the SQL without the
  // unary plus.
  std::string_view walk;
  // Considered for the 'done' group alone, and empty when the order has none.
  std::string_view done;
};

// Maps the requested order to fixed column and index names, so the caller's text never enters the
// SQL. An absent or unknown order falls through to the creation time. SQLite refuses a statement
// whose INDEXED BY index is missing or unusable, so these names must match the schema.
SortIndex sort_index(const std::optional<std::string>& order_by, std::string_view direction) {
  // Progress changes all through an upload: its pages sort the ids of the unfinished uploads.
  if (order_by == "progress") {
    // This is the only order whose `done` index depends on the direction; the ids run newest first
    // in both directions.
    return {"u.progress", "", "",
            direction == "ASC" ? "idx_uploads_done_progress_newest" : "idx_uploads_done_progress"};
  }
  if (order_by == "file_size") {
    return {"u.file_row_size", "", "idx_uploads_page_size", "idx_uploads_done_size"};
  }
  if (order_by == "file_name") {
    return {"u.file_row_name", "", "idx_uploads_page_name", "idx_uploads_done_name"};
  }
  return {"u.created_at", "idx_uploads_created_at", "", ""};
}

// The page order's first key, in its order: 'preparing' first, 'done' last.
constexpr std::string_view kRankGroups[] = {
    "u.status = 'preparing'", "u.status NOT IN ('preparing', 'done')", "u.status = 'done'"};
// The position of the 'done' condition in kRankGroups. It has to follow that entry if the groups
// are reordered, and so do the first three counts of fetch_uploads_page.
constexpr std::size_t kDoneGroup = 2;

// The clause's conditions after the ones of kListed.
std::string and_conditions(const WhereClause& clause) {
  // Cuts the leading word off the clause so it can follow conditions already present: "WHERE
  // u.target_id = ?" becomes " AND u.target_id = ?". This relies on build_where_clause starting
  // every non-empty text exactly so; the values keep their order.
  constexpr std::string_view kWhere = "WHERE ";
  if (clause.text.empty()) return "";
  return " AND " + clause.text.substr(kWhere.size());
}

}  // namespace

// ---- records ----

std::expected<MonitoringIdFilter, std::string> MonitoringIdFilter::from_json(
    const nlohmann::json& value) {
  // Null means no monitoring filter and an integer means that one monitoring. Everything else,
  // strings included, ends in the error below, so the manual kind cannot be asked for through this
  // field; `manual_only` does that.
  if (value.is_null()) return any();
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (auto id = shared::read_value<std::int64_t>(value)) return monitoring(*id);
  }
  return std::unexpected(
      std::string("data did not match any variant of untagged enum MonitoringIdFilter"));
}

// Reads the fields in one chain and leaves the verdict to finish, which yields the record or the
// error. The monitoring filter has a reader of its own because it is a record with a kind, not a
// plain optional value.
std::expected<UploadsQueryParams, std::string> UploadsQueryParams::from_json(
    const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct UploadsQueryParams");
  if (!reader) return std::unexpected(std::move(reader.error()));
  UploadsQueryParams p;
  shared::RecordFields f(*reader);
  f.optional("page", p.page)
      .optional("per_page", p.per_page)
      .optional("status", p.status)
      .optional("target_id", p.target_id)
      .defaulted("monitoring_id", p.monitoring_id, read_monitoring_filter)
      .optional("search", p.search)
      .optional("order_by", p.order_by)
      .optional("order_dir", p.order_dir)
      .optional("date_from", p.date_from)
      .optional("date_to", p.date_to)
      .optional("min_size", p.min_size)
      .optional("max_size", p.max_size)
      .optional("media_type", p.media_type)
      .optional("monitoring_only", p.monitoring_only)
      .optional("manual_only", p.manual_only);
  return f.finish(std::move(p));
}

std::expected<UploadsQueryParams, std::string> UploadsQueryParams::parse(std::string_view text) {
  return shared::parse_record<UploadsQueryParams>(text);
}

nlohmann::ordered_json UploadEntryPaginated::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["file_id"] = file_id;
  out["target_id"] = target_id;
  out["target_name"] = shared::nullable(target_name);
  out["monitoring_id"] = shared::nullable(monitoring_id);
  out["folder_name"] = shared::nullable(folder_name);
  out["subfolder"] = shared::nullable(subfolder);
  out["status"] = status;
  out["progress"] = progress;
  out["retries"] = retries;
  out["error"] = shared::nullable(error);
  out["error_user_message"] = shared::nullable(error_user_message);
  out["error_kind"] = shared::nullable(error_kind);
  out["discovered_at"] = shared::nullable(discovered_at);
  out["upload_started_at"] = shared::nullable(upload_started_at);
  out["uploaded_at"] = shared::nullable(uploaded_at);
  out["created_at"] = created_at;
  out["updated_at"] = updated_at;
  out["file_name"] = file_name;
  out["file_path"] = file_path;
  out["file_size"] = file_size;
  out["file_mime"] = shared::nullable(file_mime);
  out["media_type"] = shared::nullable(media_type);
  return out;
}

// Picks the text by the error's class. Permission errors try the wording for local files first and
// take the general failure text when that gives none.
std::string error_user_message(std::string_view error) {
  using Kind = shared::UploadErrorKind;
  switch (shared::classify_upload_error(error)) {
    case Kind::MacosPermission:
    case Kind::PermissionDenied:
      return shared::format_local_file_permission_error_for_user(error).value_or(
          shared::upload_failure_text(error));
    case Kind::LocalFileMissing:
      return "Arquivo local não encontrado. Ele pode ter sido movido ou removido antes do upload.";
    case Kind::TargetNotFound:
      return "Álbum ou evento não encontrado na Tovrel. Sincronize os destinos e tente novamente.";
    case Kind::AccessDenied:
      return "Sua inscrição neste álbum não está confirmada. Verifique no painel e libere o acesso "
             "antes de monitorar.";
    // These kinds have no wording of their own and leave the switch for the general text.
    case Kind::S3Upload:
    case Kind::Network:
    case Kind::Unknown: break;
  }
  return shared::upload_failure_text(error);
}

// ---- the clause ----

WhereClause build_where_clause(const UploadsQueryParams& params, const FileColumns& files) {
  // Each condition with a `?` adds its value in the same step, because the values are bound by
  // position; a condition inserted without its value would shift all later ones.
  std::vector<std::string> conditions;
  WhereClause clause;
  if (params.status) {
    const std::size_t first = clause.params.size();
    const std::string_view status = *params.status;
    // Splits the comma-separated status list, trimming the pieces and dropping empty ones:
    // "failed, ,done" yields the values failed and done and an IN with two placeholders.
    for (std::size_t start = 0;;) {
      const std::size_t comma = status.find(',', start);
      // For the last piece `comma` is npos, and the oversized length is cut to the rest of the
      // text by substr.
      const std::string_view piece = shared::trim_whitespace(status.substr(start, comma - start));
      if (!piece.empty()) clause.params.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // A status text with no real piece in it, such as "," or "", adds no condition, so it selects
    // every status.
    const std::size_t pieces = clause.params.size() - first;
    if (pieces == 1) conditions.emplace_back("u.status = ?");
    if (pieces > 1) conditions.push_back("u.status IN (" + sql_placeholders(pieces) + ")");
  }
  if (params.target_id) {
    conditions.emplace_back("u.target_id = ?");
    clause.params.emplace_back(*params.target_id);
  }
  // The first match wins: monitoring_only, then manual uploads, then a single monitoring. With
  // monitoring_only set and monitoring 7 chosen, the 7 is ignored.
  if (params.monitoring_only == true) {
    conditions.emplace_back("u.monitoring_id IS NOT NULL");
  } else if (params.manual_only == true ||
             params.monitoring_id.kind == MonitoringIdFilter::Kind::Manual) {
    conditions.emplace_back("u.monitoring_id IS NULL");
  } else if (params.monitoring_id.kind == MonitoringIdFilter::Kind::Monitoring) {
    conditions.emplace_back("u.monitoring_id = ?");
    clause.params.emplace_back(params.monitoring_id.monitoring_id);
  }
  // The percent signs on both sides let the text match anywhere in the file name.
  if (params.search) {
    conditions.push_back(fmt::format("{} LIKE ?", files.name));
    clause.params.emplace_back("%" + *params.search + "%");
  }
  if (params.date_from) {
    conditions.push_back(paging::date_from_condition("u.created_at"));
    clause.params.emplace_back(*params.date_from);
  }
  // The shape of the condition depends on the value given, which is why it is passed here as well
  // as bound.
  if (params.date_to) {
    conditions.push_back(paging::date_to_condition("u.created_at", *params.date_to));
    clause.params.emplace_back(*params.date_to);
  }
  // Both size bounds are inclusive, so equal minimum and maximum select exactly that size.
  if (params.min_size) {
    conditions.push_back(fmt::format("{} >= ?", files.size));
    clause.params.emplace_back(*params.min_size);
  }
  if (params.max_size) {
    conditions.push_back(fmt::format("{} <= ?", files.size));
    clause.params.emplace_back(*params.max_size);
  }
  if (params.media_type) {
    conditions.push_back(fmt::format("{} = ?", files.media_type));
    clause.params.emplace_back(*params.media_type);
  }
  // Without conditions the text stays empty rather than a bare WHERE, and the callers can append
  // it as it is.
  if (!conditions.empty()) clause.text = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return clause;
}

// ---- page, statistics, retry ----

std::expected<UploadsPaginatedResult, shared::AppError> fetch_uploads_page(
    Connection& conn, const UploadsQueryParams& params) {
  // The filter tests the file columns copied into `uploads`, since neither the counts nor the
  // inner page query joins `files`.
  const WhereClause clause = build_where_clause(params, kCopiedFileColumns);
  const std::string conditions = and_conditions(clause);
  // One snapshot for the count and the parts of the page, so no row shows twice.
  std::optional<Transaction> snapshot;
  // SQLite does not nest BEGIN, so a caller's open transaction serves as the snapshot. One begun
  // here lives until the function returns and needs no commit, as it only reads.
  if (!conn.in_transaction()) {
    auto begun = conn.transaction();
    if (!begun) {
      return std::unexpected(
          shared::AppError::database("Erro ao contar uploads: " + begun.error().text()));
    }
    snapshot.emplace(std::move(*begun));
  }
  // The rows of each rank group, in their order, and every upload (what an order's index holds).
  // Every finished upload too: the entries of the `done` indexes.
  const std::string count_sql =
      counted_filter(params)
          ? fmt::format(
                "SELECT COALESCE(SUM(CASE WHEN u.status = 'preparing' THEN u.listed END), 0), "
                "COALESCE(SUM(CASE WHEN u.status NOT IN ('preparing', 'done') THEN u.listed "
                "END), 0), COALESCE(SUM(CASE WHEN u.status = 'done' THEN u.listed END), 0), "
                "(SELECT COALESCE(SUM(files), 0) FROM upload_counts), "
                "(SELECT COALESCE(SUM(files), 0) FROM upload_counts WHERE status = 'done') {}{}",
                kCounted, clause.text)
          : fmt::format(
                "SELECT COALESCE(SUM(u.status = 'preparing'), 0), "
                "COALESCE(SUM(u.status NOT IN ('preparing', 'done')), 0), "
                "COALESCE(SUM(u.status = 'done'), 0), (SELECT COUNT(*) FROM uploads), "
                "(SELECT COUNT(*) FROM uploads WHERE status = 'done') {}{}",
                kListed, conditions);
  // Places 0 to 2 hold the filtered rows of the rank groups in kRankGroups order, 3 all uploads
  // and 4 all finished ones, the last two without the filter. Only the outer WHERE has
  // placeholders, so the clause's values fit both forms of the query.
  auto counts = conn.query_row<std::array<std::int64_t, 5>>(
      count_sql, clause.params,
      [](const Row& row) -> std::expected<std::array<std::int64_t, 5>, SqlError> {
        std::array<std::int64_t, 5> out{};
        ColumnReader read(row);
        read(0, out[0])(1, out[1])(2, out[2])(3, out[3])(4, out[4]);
        if (read.error()) return std::unexpected(*read.error());
        return out;
      });
  if (!counts) {
    return std::unexpected(
        shared::AppError::database("Erro ao contar uploads: " + counts.error().text()));
  }
  // A status falls in exactly one of the three groups, so their sum is the filtered total: 2, 30
  // and 100 rows give 132.
  const std::int64_t total = (*counts)[0] + (*counts)[1] + (*counts)[2];

  const std::uint64_t page = params.page.value_or(1);
  const std::uint64_t per_page = params.per_page.value_or(kDefaultPerPage);
  UploadsPaginatedResult result{.items = {},
                                .total = total,
                                .page = page,
                                .per_page = per_page,
                                .total_pages = paging::total_pages(total, per_page)};
  // Total and page count are already in the result, so a page past the end still reports them.
  const auto offset = paging::page_offset(page, per_page);
  if (!offset) return result;  // a page that far out holds nothing

  // Each rank group in the sort index's order; the page takes what it needs of each in turn,
  // reading the full rows of the page's own uploads only. Ties go to the newest id.
  const std::string_view direction = params.order_dir == "ASC" ? "ASC" : "DESC";
  // Only the exact text "ASC" sorts upwards; anything else was turned into "DESC" above, and one
  // of these two words is what reaches the SQL.
  const SortIndex sort = sort_index(params.order_by, direction);
  // Reads one window of one rank group and appends it to the result. The inner query finds just
  // the row ids, and the joins then run for those few rows alone.
  const auto read_part =
      [&](std::size_t group,
          const paging::PageWindow& window) -> std::expected<void, shared::AppError> {
    std::string_view index = sort.index;
    // A sorted group keeps its order index out of the plan (the unary plus), so the planner
    // reads the group by its status.
    std::string_view sorted = sort.walk.empty() ? "" : "+";
    // Walking the order index avoids a sort but passes entries of other groups and filtered-out
    // rows, so the total entries, the group's matching rows and the window decide whether it pays.
    if (!sort.walk.empty() && paging::walk_is_cheaper((*counts)[3], (*counts)[group], window)) {
      index = sort.walk;
      sorted = "";
    }
    // Comes after the general walk and overrides it, because the `done` index holds finished
    // uploads only and has no entries of other groups to pass.
    if (group == kDoneGroup && !sort.done.empty() &&
        paging::walk_is_cheaper((*counts)[4], (*counts)[group], window)) {
      index = sort.done;
      sorted = "";
    }
    // The outer query has no ORDER BY: SQLite keeps the left side of a CROSS JOIN as the outer
    // loop, so the rows come in the order of the inner query. A plain join would let the planner
    // swap them and lose the page's order.
    const std::string sql = fmt::format(
        "{0}FROM (SELECT u.rowid AS page_row FROM uploads u{1} "
        "WHERE u.file_row_size IS NOT NULL AND {2}{3} ORDER BY {7}{4} {5}, u.id {6} "
        "LIMIT ? OFFSET ?) p "
        "CROSS JOIN uploads u ON u.rowid = p.page_row "
        "INNER JOIN files f ON u.file_id = f.id LEFT JOIN targets t ON u.target_id = t.id",
        kPageColumns, index.empty() ? "" : fmt::format(" INDEXED BY {}", index), kRankGroups[group],
        conditions, sort.column, window.from_end ? paging::reversed(direction) : direction,
        window.from_end ? "ASC" : "DESC", sorted);
    // LIMIT and OFFSET are the last placeholders, so take and skip must follow the filter's
    // values, in that order.
    Params values = clause.params;
    values.emplace_back(window.take);
    values.emplace_back(window.skip);
    auto items = list_rows<UploadEntryPaginated>(conn, sql, values, read_entry);
    if (!items) return std::unexpected(shared::AppError::database(std::move(items.error())));
    // A window counted from the end is read with both sort keys turned round, which saves skipping
    // most of the group; flipping the rows restores the order of the page.
    if (window.from_end) std::reverse(items->begin(), items->end());
    for (auto& item : *items) result.items.push_back(std::move(item));
    return {};
  };
  std::int64_t skip = *offset;
  std::int64_t wanted = paging::page_limit(per_page);
  bool read_any = false;
  // Passes whole groups until the offset falls inside one, then fills the page across the group
  // borders. With counts 2, 30 and 100 and a skip of 50, the first two groups leave 48 and then
  // 18, and reading starts at row 18 of the finished uploads.
  for (std::size_t group = 0; group < std::size(kRankGroups) && wanted > 0; ++group) {
    const std::int64_t rows = (*counts)[group];
    if (skip >= rows) {
      skip -= rows;
      continue;
    }
    const paging::PageWindow window = paging::page_window(rows, skip, wanted);
    if (auto part = read_part(group, window); !part) return std::unexpected(part.error());
    read_any = true;
    // What this group supplied no longer has to come from the next one.
    wanted -= window.take;
    // The offset is used up, so a following group is read from its first row.
    skip = 0;
  }
  // An empty page still runs its statement, so a broken one fails on an empty list too.
  if (!read_any) {
    // The first group with a default window; its rows, if the window allowed any, would be none,
    // as reading was skipped for every group.
    if (auto part = read_part(0, paging::PageWindow{}); !part) {
      return std::unexpected(part.error());
    }
  }
  return result;
}

// Borrows a connection for one page; fetch_uploads_page takes the connection itself, so it can
// also run inside a caller's transaction.
std::expected<UploadsPaginatedResult, shared::AppError> query_uploads_page(
    const UploadsQueryParams& params) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(shared::AppError::database(std::move(conn.error())));
  return fetch_uploads_page(**conn, params);
}

// Computes the twelve sums for the same filter as the page but over all statuses, in two steps: an
// inner query gives rows and bytes per status, the outer one adds them into groups. A filter that
// matches nothing yields zeros.
std::expected<UploadsStats, std::string> get_uploads_stats(const UploadsQueryParams& params) {
  UploadsQueryParams any_status = params;
  // With the chosen status left in, every other status group would read 0.
  any_status.status.reset();
  const WhereClause clause = build_where_clause(any_status, kCopiedFileColumns);
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The kept counts hold a row per status already.
  const std::string from =
      counted_filter(params)
          ? fmt::format("SELECT u.status AS status, u.listed AS n, u.bytes AS bytes {}{}", kCounted,
                        clause.text)
          : fmt::format(
                "SELECT u.status AS status, COUNT(*) AS n, SUM(u.file_row_size) AS bytes {}{} "
                "GROUP BY u.status",
                kListed, and_conditions(clause));
  auto stats = (*conn)->query_row<UploadsStats>(
      fmt::format("{}FROM ({})", kStatsColumns, from), clause.params,
      [](const Row& row) -> std::expected<UploadsStats, SqlError> {
        UploadsStats out{};
        ColumnReader read(row);
        // Reads one column for each place of UploadsStats, so its size and kStatsColumns must
        // change together, in the same order.
        for (int i = 0; i < static_cast<int>(out.size()); ++i) read(i, out[i]);
        if (read.error()) return std::unexpected(*read.error());
        return out;
      });
  if (!stats) return std::unexpected("Erro ao calcular estatísticas: " + stats.error().text());
  return *stats;
}

// Puts every failed upload matching the filter back to pending, over all pages: page, size and
// order fields have no effect. The count of changed rows is returned.
std::expected<std::uint64_t, std::string> retry_failed_uploads(const UploadsQueryParams& params) {
  UploadsQueryParams failed = params;
  // Replaces any status in the filter, so a request made from a list of finished uploads still
  // touches failed rows only.
  failed.status = "failed";
  const WhereClause clause = build_where_clause(failed);
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // UPDATE cannot use the joined tables directly here, so the filter runs in a subquery that
  // yields ids. Clearing the error and setting retryable_error leaves no trace of the earlier
  // failure in those columns.
  const std::string sql =
      "UPDATE uploads SET status = 'pending', error = NULL, retryable_error = 1, "
      "updated_at = datetime('now') WHERE id IN (SELECT u.id " +
      std::string(kJoined) + clause.text + ")";
  auto changed = (*conn)->execute(sql, clause.params);
  if (!changed) {
    return std::unexpected("Erro ao retentar uploads falhados: " + changed.error().text());
  }
  // Sent after the update has succeeded, with the number of rows now waiting.
  signal_pending_rows(static_cast<std::size_t>(*changed));
  return static_cast<std::uint64_t>(*changed);
}

// ---- retry and cancel by id ----

namespace {

// Runs `update` (ending in its WHERE conditions, the id list placeholder "{}" among them) with
// RETURNING id, so the caller learns exactly which rows changed; then looks up which of the
// other ids exist at all.
// `ends` (the update's condition, when it ends rows): their open multipart uploads are read in
// the update's transaction and given up once it committed.
std::expected<ChangedByIds, std::string> update_returning_ids(std::string_view update,
                                                              std::span<const std::string> ids,
                                                              std::string_view failure_prefix,
                                                              std::string_view ends = {}) {
  // Three steps on one connection: read the open multiparts if `ends` is given, run the update and
  // collect its ids, then sort the remaining ids into existing and missing. An id in neither
  // `changed` nor `missing` exists, but its status did not allow the change.
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto failed = [&](const SqlError& e) {
    return std::unexpected(std::string(failure_prefix) + e.text());
  };
  const std::string placeholders = sql_placeholders(ids.size());
  std::optional<Transaction> tx;
  std::vector<queue::OpenMultipart> open;
  if (!ends.empty()) {
    // Taking the write lock at the start keeps other writers out between reading the multiparts
    // and updating, so both steps see the same rows.
    auto begun = (*conn)->transaction(TxMode::Immediate);
    if (!begun) return failed(begun.error());
    tx.emplace(std::move(*begun));
    // Must run before the update: afterwards the rows have the new status and the condition no
    // longer finds them.
    auto found = queue::open_multiparts_on(**conn, fmt::format(fmt::runtime(ends), placeholders),
                                           boxed_upload_ids(ids));
    if (!found) return failed(found.error());
    open = std::move(*found);
  }
  const std::string sql = fmt::format(fmt::runtime(update), placeholders) + " RETURNING id";
  auto changed = (*conn)->query_map<std::string>(sql, boxed_upload_ids(ids), read_id);
  if (!changed) return failed(changed.error());
  if (tx) {
    // Releasing waits for the commit, since a failed one leaves the rows as they were, still
    // needing their multipart uploads.
    if (auto done = tx->commit(); !done) return failed(done.error());
    queue::release_open_multiparts(std::move(open));
  }

  ChangedByIds out{.changed = std::move(*changed), .missing = std::vector<std::string>{}};
  const std::unordered_set<std::string> done(out.changed.begin(), out.changed.end());
  std::vector<std::string> others;
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    // Repeated ids are looked up once. For a, b, b, c with only a changed, `others` is b, c; if c
    // exists, `missing` is just b.
    if (!done.contains(id) && seen.insert(id).second) others.push_back(id);
  }
  if (others.empty()) return out;
  auto existing = (*conn)->query_map<std::string>(
      "SELECT id FROM uploads WHERE id IN (" + sql_placeholders(others.size()) + ")",
      boxed_upload_ids(others), read_id);
  // The rows are already changed at this point, so the lookup's failure travels inside `missing`
  // and the caller still learns what changed.
  if (!existing) {
    out.missing = std::unexpected(existing.error().text());
    return out;
  }
  const std::unordered_set<std::string> found(existing->begin(), existing->end());
  for (auto& id : others) {
    if (!found.contains(id)) out.missing->push_back(std::move(id));
  }
  return out;
}

}  // namespace

// The status test in the WHERE leaves rows alone that are no longer failed, so an upload already
// running is not set back. The signal counts the rows really changed, not the ids asked for.
std::expected<ChangedByIds, std::string> retry_uploads_batch(std::span<const std::string> ids) {
  auto retried = update_returning_ids(
      "UPDATE uploads SET status = 'pending', error = NULL, retryable_error = 1, "
      "updated_at = datetime('now') WHERE id IN ({}) AND status = 'failed'",
      ids, "Erro ao retentar uploads: ");
  if (retried) signal_pending_rows(retried->changed.size());
  return retried;
}

std::expected<ChangedByIds, std::string> cancel_uploads_batch(std::span<const std::string> ids) {
  // One text serves the update and the multipart lookup, so both mean the same rows. Uploads in
  // 'uploading' are not among them. Its "{}" survives the format call below, because arguments are
  // not parsed for placeholders, and is filled with the id list later.
  constexpr std::string_view kCancellable = "id IN ({}) AND status IN ('pending', 'retrying')";
  return update_returning_ids(
      fmt::format("UPDATE uploads SET status = 'cancelled', updated_at = datetime('now') WHERE {}",
                  kCancellable),
      ids, "Erro ao cancelar uploads: ", kCancellable);
}

nlohmann::ordered_json OtherActiveUploads::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pending"] = pending;
  out["uploading"] = uploading;
  return out;
}

// Counts the waiting and running uploads of all targets but the given one; 'retrying' counts as
// uploading, as in the statistics. With no such uploads both sums are 0 through COALESCE.
std::expected<OtherActiveUploads, std::string> get_other_active_uploads_stats(
    std::string_view target_id) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto counts = (*conn)->query_row<OtherActiveUploads>(
      "SELECT COALESCE(SUM(CASE WHEN status IN ('preparing', 'pending') THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0) "
      "FROM uploads WHERE target_id <> ? AND status IN ('preparing', 'pending', 'uploading', "
      "'retrying')",
      {target_id}, [](const Row& row) -> std::expected<OtherActiveUploads, SqlError> {
        OtherActiveUploads out;
        ColumnReader read(row);
        read(0, out.pending)(1, out.uploading);
        if (read.error()) return std::unexpected(*read.error());
        return out;
      });
  if (!counts) {
    return std::unexpected("Erro ao contar uploads ativos de outros targets: " +
                           counts.error().text());
  }
  return *counts;
}

// ---- clearing ----

Params boxed_upload_ids(std::span<const std::string> ids) {
  // One boxed text per id, in the order given, duplicates included, so the count equals that of
  // sql_placeholders(ids.size()).
  Params out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

// Deletes the failed and cancelled uploads among the ids in one transaction and answers how many
// went. A busy database makes it repeat the whole transaction after a growing wait; other errors
// return at once.
std::expected<std::uint64_t, std::string> execute_clear_failed_uploads_batch_with_retry(
    const PoolHandle& pool, std::span<const std::string> ids, const runtime::SleepFn& sleep) {
  // Avoids opening a transaction that could delete nothing.
  if (ids.empty()) return 0u;
  // The waits double from 50 to 800 ms and add up to 1550 ms if every attempt finds the database
  // busy.
  constexpr std::chrono::milliseconds kWaits[] = {
      std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(400), std::chrono::milliseconds(800)};
  // Takes a new connection and transaction each time, so a retry carries nothing over from the
  // attempt that failed.
  const auto attempt_once = [&]() -> std::expected<std::uint64_t, std::string> {
    const std::string p = sql_placeholders(ids.size());
    // Retires the monitored file of each file and target pair that will have no upload left. If a
    // file has a failed upload in the list and a finished one to the same target, NOT EXISTS finds
    // the finished one and the monitored row stays valid. The status is tested here too, so an id
    // that has since gone back to pending also keeps it.
    const std::string retire = fmt::format(
        "UPDATE monitoring_files SET status = 'deleted' WHERE status = 'valid' AND "
        "(file_id, target_id) IN (SELECT file_id, target_id FROM uploads WHERE id IN ({0}) AND "
        "status IN ('failed', 'cancelled')) AND NOT EXISTS (SELECT 1 FROM uploads keep WHERE "
        "keep.file_id = monitoring_files.file_id AND keep.target_id = monitoring_files.target_id "
        "AND NOT (keep.id IN ({0}) AND keep.status IN ('failed', 'cancelled')))",
        p);
    const std::string removed = fmt::format("id IN ({}) AND status IN ('failed', 'cancelled')", p);
    const std::string remove = "DELETE FROM uploads WHERE " + removed;
    // The update above holds the id list in two places, so ids a, b are bound as a, b, a, b.
    Params twice = boxed_upload_ids(ids);
    const Params once = twice;
    twice.insert(twice.end(), once.begin(), once.end());

    auto conn = pool->get();
    if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
    auto tx = (*conn)->transaction();
    if (!tx) {
      return std::unexpected("Erro ao iniciar limpeza de uploads falhados: " + tx.error().text());
    }
    // Has to precede the delete, because its subqueries find the pairs through the rows about to
    // be removed.
    if (auto retired = (*conn)->execute(retire, twice); !retired) {
      return std::unexpected("Erro ao marcar monitoramentos limpos: " + retired.error().text());
    }
    // Also before the delete, with the very condition the delete uses, so the multiparts belong to
    // exactly the removed rows.
    auto open = queue::open_multiparts_on(**conn, removed, once);
    if (!open) {
      return std::unexpected("Erro ao limpar uploads falhados: " + open.error().text());
    }
    auto deleted = (*conn)->execute(remove, once);
    if (!deleted) {
      return std::unexpected("Erro ao limpar uploads falhados: " + deleted.error().text());
    }
    if (auto done = tx->commit(); !done) {
      return std::unexpected("Erro ao finalizar limpeza de uploads falhados: " +
                             done.error().text());
    }
    // Past the commit the rows are gone for good, and nothing can still need these multipart
    // uploads.
    queue::release_open_multiparts(std::move(*open));
    return static_cast<std::uint64_t>(*deleted);
  };

  for (std::uint32_t attempt = 1;; ++attempt) {
    auto deleted = attempt_once();
    if (deleted) {
      if (attempt > 1) {
        telemetry::info(kTarget, "[uploads] Limpeza de falhas concluída após retry",
                        {{"attempt", attempt}, {"deleted_count", *deleted}});
      }
      return deleted;
    }
    // The last attempt's error is returned as it stands, busy or not.
    if (attempt == kClearAttempts || !is_busy_clear_error(deleted.error())) return deleted;
    // Attempt 1 waits 50 ms and attempt 5 waits 800; attempt 6 has returned above, so the index
    // stays inside the array.
    const auto delay = kWaits[attempt - 1];
    telemetry::warn(kTarget, "[uploads] Banco ocupado ao limpar falhas; tentando novamente",
                    {{"attempt", attempt},
                     {"max_attempts", kClearAttempts},
                     {"delay_ms", static_cast<std::int64_t>(delay.count())},
                     telemetry::error_field("error", deleted.error())});
    sleep(delay);
  }
}

// Clears a given id list in chunks, each with its own transaction and retries. 600 ids run as 250,
// 250 and 100, with a pause after each of the two full chunks.
std::expected<std::uint64_t, std::string> clear_failed_uploads_batch(
    const PoolHandle& pool, std::span<const std::string> ids, const runtime::SleepFn& sleep) {
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < ids.size(); start += kClearChunk) {
    const bool full = ids.size() - start >= kClearChunk;
    const auto chunk = ids.subspan(start, std::min(kClearChunk, ids.size() - start));
    auto deleted = execute_clear_failed_uploads_batch_with_retry(pool, chunk, sleep);
    // Chunks already done stay committed, but the error takes the place of their count.
    if (!deleted) return deleted;
    total += *deleted;
    if (full) sleep(kChunkPause);
  }
  return total;
}

// Clears every upload of the filter, page by page: select the oldest ids, delete them, select
// again until a batch comes up short.
std::expected<std::uint64_t, std::string> clear_failed_uploads(const PoolHandle& pool,
                                                               const UploadsQueryParams& params,
                                                               const runtime::SleepFn& sleep) {
  UploadsQueryParams clearable = params;
  // Overrides the filter's status with the two that execute_clear_failed_uploads_batch_with_retry
  // accepts for deletion; another status here would select rows it never removes.
  clearable.status = "failed,cancelled";
  const WhereClause clause = build_where_clause(clearable);
  // No offset is needed, because the deleted rows leave the selection and the same query then
  // gives the next batch.
  const std::string select = "SELECT u.id " + std::string(kJoined) + clause.text +
                             " ORDER BY u.updated_at ASC, u.created_at ASC LIMIT ?";
  Params values = clause.params;
  values.emplace_back(static_cast<std::int64_t>(kClearChunk));
  const ListTexts texts{.prepare = "Erro ao preparar lote de limpeza: {}",
                        .run = "Erro ao buscar lote de limpeza: {}",
                        .collect = "Erro ao coletar lote de limpeza: {}"};

  std::uint64_t total = 0;
  for (;;) {
    std::vector<std::string> ids;
    {
      // Held only inside this block, so it is back before the clear asks the pool for its own
      // connection; with a small pool the two could otherwise wait on each other.
      auto conn = pool->get();
      if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
      auto batch = list_rows<std::string>(**conn, select, values, read_id, texts);
      if (!batch) return std::unexpected(std::move(batch.error()));
      ids = std::move(*batch);
    }
    if (ids.empty()) break;
    auto deleted = execute_clear_failed_uploads_batch_with_retry(pool, ids, sleep);
    if (!deleted) return deleted;
    total += *deleted;
    // A batch below the chunk size was the last one, which saves another select. With exactly 250
    // matches the loop goes round once more and ends on the empty batch.
    if (ids.size() < kClearChunk) break;
    sleep(kChunkPause);
  }
  return total;
}

}  // namespace tovrel::database::repositories::uploads_pagination
