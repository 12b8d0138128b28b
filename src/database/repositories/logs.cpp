/*
 * Stores log entries in the `logs` table of a SQLite database and serves the upload ones back as
 * pages and totals, along with a list of event types. On the way in, add_log flattens a Log into a
 * row: row_of turns its status into a level and packs the fields without a column of their own
 * into LogDetails JSON, kept in `details`. On the way out, map_row_to_log parses that JSON and
 * rebuilds the Log. The records also convert to and from JSON, and shared field visitors keep both
 * directions on the same names and order. Database failures reported to the caller are text with a
 * Portuguese prefix for the failed step.
 */
#include "database/repositories/logs.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/helpers.hpp"
#include "database/repositories/common.hpp"
#include "shared/json.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::logs";

// The eleven placeholders are bound by position, so row_of has to list its values in exactly this
// column order. `created_at` takes the log's own timestamp, not the time of the insert.
constexpr std::string_view kInsertLog =
    "INSERT INTO logs ( id, event_type, level, message, details, target_id, file_id, upload_id, "
    "monitoring_id, notification_id, created_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Ends inside its WHERE clause so that get_logs_paginated can append " AND ..." conditions. The
// pattern also matches the bare "upload" that row_of stores for a log without an event type.
constexpr std::string_view kCountUploads =
    "SELECT COUNT(*) FROM logs WHERE event_type LIKE 'upload%'";
// map_row_to_log reads these columns by index, from 0 for `id` to 10 for `created_at`, so a new
// order here needs the same change there. The WHERE clause has to match the one in the count, or
// the total would not describe the rows listed.
constexpr std::string_view kSelectUploads =
    "SELECT id, event_type, level, message, details, target_id, file_id, upload_id, "
    "monitoring_id, notification_id, created_at FROM logs WHERE event_type LIKE 'upload%'";
// SUM over no rows is NULL in SQL, so COALESCE gives get_stats zeros it can read as integers. A
// row with some other level counts in the total but in none of the three sums.
constexpr std::string_view kStats =
    "SELECT COALESCE(COUNT(*), 0) as total, "
    "COALESCE(SUM(CASE WHEN level = 'info' THEN 1 ELSE 0 END), 0) as success, "
    "COALESCE(SUM(CASE WHEN level = 'error' THEN 1 ELSE 0 END), 0) as errors, "
    "COALESCE(SUM(CASE WHEN level = 'warning' THEN 1 ELSE 0 END), 0) as warnings, "
    "0 as total_size FROM logs ";
// Not limited to upload events, unlike the other reads here, so the list can hold types that the
// paged history does not show.
constexpr std::string_view kEventTypes =
    "SELECT DISTINCT event_type FROM logs WHERE event_type IS NOT NULL AND event_type != '' "
    "ORDER BY event_type ASC";
constexpr std::string_view kClearUploads = "DELETE FROM logs WHERE event_type LIKE 'upload%'";

// ceil(total / page_size) in double precision, saturated into i64 (NaN gives 0).
std::int64_t history_total_pages(std::int64_t total, std::int64_t page_size) {
  // For example, 101 rows at 50 a page give 2.02, rounded up to 3. A page size of 0 does not trap
  // as an integer division would: 0 / 0 gives NaN and 5 / 0 gives infinity, and the tests below
  // handle both.
  const double pages = std::ceil(static_cast<double>(total) / static_cast<double>(page_size));
  if (std::isnan(pages)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Casting a double outside the int64 range is undefined behaviour, so the bounds are tested
  // before the cast. 2^63 is already one too large, hence >=, while -2^63 fits exactly, hence the
  // strict < on the next test.
  if (pages >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (pages < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(pages);
}

// Fallback text for a log without a message: status "error" with error "timeout" gives "Upload
// error: timeout"; without an error, the file name takes that place.
std::string built_message(const Log& log) {
  if (log.error) return "Upload " + log.status + ": " + *log.error;
  return "Upload " + log.status + ": " + log.file_name;
}

// Lets the reader and writer below choose by a member's declared type at compile time, so making a
// record field optional changes both directions without an edit to the visitors.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The fields a Log shares with its LogDetails, in the three runs both records keep them in;
// `visit` takes each name with its member.
template <class Record, class Visit>
void file_fields(Record& r, Visit&& visit) {
  // Record is deduced as const when to_json calls this and as mutable when from_json does, so one
  // list serves reading and writing.
  visit("file_name", r.file_name);
  visit("file_size", r.file_size);
  visit("media_type", r.media_type);
}
// `target_id` is not in this run because LogDetails does not hold it: it has its own column, and
// Log handles it separately just before calling this.
template <class Record, class Visit>
void target_fields(Record& r, Visit&& visit) {
  visit("target_name", r.target_name);
  visit("target_type", r.target_type);
  visit("folder_id", r.folder_id);
  visit("folder_name", r.folder_name);
}
template <class Record, class Visit>
void outcome_fields(Record& r, Visit&& visit) {
  visit("error_code", r.error_code);
  visit("duration_ms", r.duration_ms);
  visit("retries", r.retries);
  visit("upload_speed_bps", r.upload_speed_bps);
  visit("checksum", r.checksum);
}

// Reads a field of a run: an optional member may be absent or null, any other is required.
auto read_into(shared::RecordFields& fields) {
  // The lambda keeps a reference to the caller's RecordFields, so it must not outlive that object.
  return [&fields](const char* name, auto& member) {
    // decltype(member) is a reference type here, which IsOptional would not match without the
    // strip.
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      fields.optional(name, member);
    } else {
      fields.required(name, member);
    }
  };
}

// Writes a field of a run: an absent optional member as null.
auto write_into(nlohmann::ordered_json& out) {
  return [&out](const char* name, const auto& member) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
      out[name] = shared::nullable(member);
    } else {
      out[name] = member;
    }
  };
}

}  // namespace

// ---- records ----

std::expected<Log, std::string> Log::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct Log");
  if (!reader) return std::unexpected(std::move(reader.error()));
  Log log;
  shared::RecordFields f(*reader);
  // Fields are taken in the same order in which to_json writes them; keep the two in step. Nothing
  // is checked after a single field: f.finish at the end yields either the filled Log or the
  // error.
  f.required("id", log.id)
      .required("timestamp", log.timestamp)
      .optional("event_type", log.event_type)
      .optional("message", log.message)
      .optional("file_id", log.file_id)
      .optional("upload_id", log.upload_id)
      .optional("monitoring_id", log.monitoring_id)
      .optional("notification_id", log.notification_id);
  const auto read = read_into(f);
  file_fields(log, read);
  f.required("target_id", log.target_id);
  target_fields(log, read);
  f.required("status", log.status).optional("error", log.error);
  outcome_fields(log, read);
  return f.finish(std::move(log));
}

std::expected<Log, std::string> Log::parse(std::string_view text) {
  return shared::parse_record<Log>(text);
}

nlohmann::ordered_json Log::to_json() const {
  // ordered_json keeps insertion order, so the sequence of assignments below is the key order of
  // the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["timestamp"] = timestamp;
  out["event_type"] = shared::nullable(event_type);
  out["message"] = shared::nullable(message);
  out["file_id"] = shared::nullable(file_id);
  out["upload_id"] = shared::nullable(upload_id);
  out["monitoring_id"] = shared::nullable(monitoring_id);
  out["notification_id"] = shared::nullable(notification_id);
  const auto write = write_into(out);
  file_fields(*this, write);
  out["target_id"] = target_id;
  target_fields(*this, write);
  out["status"] = status;
  out["error"] = shared::nullable(error);
  outcome_fields(*this, write);
  return out;
}

// Copies just the fields that travel in the `details` JSON. The ids, message, level and timestamp
// are left out because row_of gives them columns of their own.
LogDetails LogDetails::of(const Log& log) {
  return LogDetails{
      .file_name = log.file_name,
      .file_size = log.file_size,
      .media_type = log.media_type,
      .target_name = log.target_name,
      .target_type = log.target_type,
      .folder_id = log.folder_id,
      .folder_name = log.folder_name,
      .error_code = log.error_code,
      .duration_ms = log.duration_ms,
      .retries = log.retries,
      .upload_speed_bps = log.upload_speed_bps,
      .checksum = log.checksum,
  };
}

std::expected<LogDetails, std::string> LogDetails::from_json(const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct LogDetails");
  if (!reader) return std::unexpected(std::move(reader.error()));
  LogDetails d;
  shared::RecordFields f(*reader);
  const auto read = read_into(f);
  file_fields(d, read);
  target_fields(d, read);
  outcome_fields(d, read);
  return f.finish(std::move(d));
}

std::expected<LogDetails, std::string> LogDetails::parse(std::string_view text) {
  return shared::parse_record<LogDetails>(text);
}

nlohmann::ordered_json LogDetails::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto write = write_into(out);
  file_fields(*this, write);
  target_fields(*this, write);
  outcome_fields(*this, write);
  return out;
}

// Produces the text that map_row_to_log later parses again. A new field that is not optional would
// therefore make rows stored before the change fail to read.
std::string LogDetails::to_text() const { return shared::dump_json(to_json()); }

nlohmann::ordered_json LogsPage::to_json() const {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& log : logs) items.push_back(log.to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["logs"] = std::move(items);
  out["total"] = total;
  out["page"] = page;
  out["page_size"] = page_size;
  out["total_pages"] = total_pages;
  return out;
}

nlohmann::ordered_json LogsStats::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = total;
  out["success"] = success;
  out["errors"] = errors;
  out["warnings"] = warnings;
  out["total_size"] = total_size;
  return out;
}

// Any status besides "error" and "warning" becomes "info", so the mapping cannot be fully undone:
// "pending" is stored as "info" and read back as "success".
ActivityLogLevel map_status_to_level(std::string_view status) {
  if (status == "error") return "error";
  if (status == "warning") return "warning";
  return "info";
}

// ---- repository ----

LogsDb::LogsDb(PoolHandle pool, runtime::SleepFn sleep)
    : pool_(std::move(pool)), sleep_(std::move(sleep)) {}

// Counterpart of map_status_to_level for rows read back; an unknown level also becomes "success".
ActivityLogStatus LogsDb::map_level_to_status(std::string_view level) {
  if (level == "warning") return "warning";
  if (level == "error") return "error";
  return "success";
}

// Values follow the column order of kInsertLog. The default event type "upload" matters: it
// matches the 'upload%' pattern, so such a log still shows up in the history, the stats and
// clear_all.
LogsDb::InsertRow LogsDb::row_of(const Log& log) {
  return InsertRow{{log.id, log.event_type.value_or("upload"), map_status_to_level(log.status),
                    log.message ? *log.message : built_message(log), LogDetails::of(log).to_text(),
                    log.target_id, log.file_id, log.upload_id, log.monitoring_id,
                    log.notification_id, log.timestamp}};
}

// Works on a connection handed in by the caller instead of taking one from the pool, so add_log
// can run it inside write_grouped.
std::expected<void, std::string> LogsDb::add_log_on(Connection& conn, const InsertRow& row) {
  auto stmt = conn.prepare(kInsertLog);
  if (!stmt) return fail("Erro ao inserir log: ", stmt.error().message);
  if (auto bound = stmt->bind_all(row.values); !bound) {
    return fail("Erro ao inserir log: ", bound.error().message);
  }
  if (auto done = stmt->execute(); !done)
    return fail("Erro ao inserir log: ", done.error().message);
  return {};
}

std::expected<void, std::string> LogsDb::add_log(Log log) {
  // Built once, outside the retry callback, so however often the callback runs it inserts the same
  // id and timestamp.
  const InsertRow row = row_of(log);
  return with_write_retry_config(
      kLogsAddLog,
      [&] {
        return write_grouped<void>(
            *pool_, [&](Connection& conn) { return add_log_on(conn, row); },
            [](const std::string& cause) { return "Erro ao obter conexão: " + cause; },
            "Erro ao inserir log: ");
      },
      sleep_);
}

std::expected<LogsPage, std::string> LogsDb::get_logs_paginated(
    std::int64_t page, std::int64_t page_size, std::optional<std::string> target_id,
    std::optional<std::string> status) {
  auto conn = pool_->get();
  if (!conn) return fail("Erro ao obter conexão: ", conn.error());

  // The condition text and its values grow together, because the placeholders are matched by
  // position. Only fixed text enters the SQL; the caller's strings are bound.
  std::string filter;
  Params values;
  if (target_id) {
    filter += " AND target_id = ?";
    values.emplace_back(std::move(*target_id));
  }
  if (status) {
    filter += " AND level = ?";
    // The table holds no status, so the filter compares levels. Asking for "success" looks for
    // "info", and so does any status that is neither "error" nor "warning".
    values.emplace_back(map_status_to_level(*status));
  }

  // Runs before the page size and offset join `values`, since the count has placeholders for the
  // filters alone.
  auto total = conn->get().query_scalar<std::int64_t>(std::string(kCountUploads) + filter, values);
  if (!total) return fail("Erro ao contar logs: ", total.error().message);

  LogsPage result{.logs = {},
                  .total = *total,
                  .page = page,
                  .page_size = page_size,
                  .total_pages = history_total_pages(*total, page_size)};

  // Pages count from 1: page 3 at 50 a page skips (3 - 1) * 50 = 100 rows. The checked arithmetic
  // avoids signed overflow, and the early return still carries the total and page count computed
  // above.
  std::int64_t previous = 0;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(page, std::int64_t{1}, &previous) ||
      __builtin_mul_overflow(previous, page_size, &offset)) {
    return result;  // a page that far out holds nothing
  }

  auto stmt = conn->get().prepare(std::string(kSelectUploads) + filter +
                                  " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  if (!stmt) return fail("Erro ao preparar query: ", stmt.error().message);
  // LIMIT and OFFSET are the last two placeholders, so their values go after the filter values,
  // size first.
  values.emplace_back(page_size);
  values.emplace_back(offset);
  if (auto bound = stmt->bind_all(values); !bound) {
    return fail("Erro ao query logs: ", bound.error().message);
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail("Erro ao coletar logs: ", more.error().message);
    if (!*more) break;
    // One unreadable row fails the whole call, so the caller gets no partial page.
    auto log = map_row_to_log(stmt->row());
    if (!log) return fail("Erro ao coletar logs: ", log.error().message);
    result.logs.push_back(std::move(*log));
  }
  return result;
}

std::expected<LogsStats, std::string> LogsDb::get_stats(std::optional<std::string> target_id) {
  auto conn = pool_->get();
  if (!conn) {
    telemetry::error(kTarget, "ao obter conexão: " + conn.error());
    return fail("Erro ao obter conexão: ", conn.error());
  }
  std::string sql = std::string(kStats) + "WHERE event_type LIKE 'upload%'";
  Params values;
  if (target_id) {
    sql += " AND target_id = ?";
    values.emplace_back(std::move(*target_id));
  }
  auto stats = conn->get().query_row<LogsStats>(
      sql, values, [](const Row& row) -> std::expected<LogsStats, SqlError> {
        LogsStats s;
        // Pairs each column index of kStats with the field it fills; reordering the SELECT list
        // means changing these indexes too.
        for (auto [index, out] : {std::pair{0, &s.total}, std::pair{1, &s.success},
                                  std::pair{2, &s.errors}, std::pair{3, &s.warnings}}) {
          auto v = row.get<std::int64_t>(index);
          if (!v) return std::unexpected(v.error());
          *out = *v;
        }
        return s;
      });
  if (!stats) {
    telemetry::error(kTarget, "ao obter estatísticas: " + stats.error().message);
    return fail("Erro ao obter stats: ", stats.error().message);
  }
  return *stats;
}

std::expected<std::vector<std::string>, std::string> LogsDb::get_distinct_event_types() {
  auto conn = pool_->get();
  if (!conn) {
    telemetry::error(kTarget, "ao obter conexão: " + conn.error());
    return fail("Erro ao obter conexão: ", conn.error());
  }
  auto stmt = conn->get().prepare(kEventTypes);
  if (!stmt) return fail("Erro ao preparar query: ", stmt.error().message);
  // A list to pick from: an unreadable row is left out and a failing step ends the list.
  std::vector<std::string> types;
  // `more` is false-like both on an error and at the end of the rows, so either one stops the loop
  // and the types gathered so far are returned.
  for (auto more = stmt->step(); more && *more; more = stmt->step()) {
    if (auto type = stmt->row().get<std::string>(0)) types.push_back(std::move(*type));
  }
  return types;
}

std::expected<void, std::string> LogsDb::clear_all() {
  auto conn = pool_->get();
  if (!conn) {
    telemetry::error(kTarget, "ao obter conexão: " + conn.error());
    return fail("Erro ao obter conexão: ", conn.error());
  }
  // Deletes only rows whose event type starts with "upload"; entries of other types stay in the
  // table.
  if (auto done = conn->get().execute(kClearUploads); !done) {
    telemetry::error(kTarget, "ao limpar logs de upload: " + done.error().message);
    return fail("Erro ao limpar logs: ", done.error().message);
  }
  return {};
}

std::expected<Log, SqlError> LogsDb::map_row_to_log(const Row& row) {
  Log log;
  // Read into plain locals first: the level has no field in Log, and the message may be needed
  // twice below.
  std::string event_type;
  std::string level;
  std::string message;
  std::string details_text;
  ColumnReader read(row);
  read(0, log.id)(1, event_type)(2, level)(3, message)(4, details_text);
  // Checked before parsing, so a failed column read is reported as itself and not as bad `details`
  // text.
  if (read.error()) return std::unexpected(*read.error());
  auto details = LogDetails::parse(details_text);
  if (!details) {
    // The reader's own wording is not kept: the row fails as a column of the wrong type.
    return std::unexpected(SqlError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                                    "Invalid column type Text at index: 4, name: details"});
  }
  read(5, log.target_id)(6, log.file_id)(7, log.upload_id)(8, log.monitoring_id);
  read(9, log.notification_id)(10, log.timestamp);
  if (read.error()) return std::unexpected(*read.error());

  log.event_type = std::move(event_type);
  // The error text has no column of its own, so an error row shows its message in both fields. The
  // copy has to come before the next line moves the message away.
  if (level == "error") log.error = message;
  log.message = std::move(message);
  log.file_name = std::move(details->file_name);
  log.file_size = details->file_size;
  log.media_type = std::move(details->media_type);
  log.target_name = std::move(details->target_name);
  log.target_type = std::move(details->target_type);
  log.folder_id = details->folder_id;
  log.folder_name = std::move(details->folder_name);
  log.status = map_level_to_status(level);
  log.error_code = std::move(details->error_code);
  log.duration_ms = details->duration_ms;
  log.retries = details->retries;
  log.upload_speed_bps = details->upload_speed_bps;
  log.checksum = std::move(details->checksum);
  return log;
}

}  // namespace tovrel::database::repositories
