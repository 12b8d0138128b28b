/*
 * Stores log entries in `system_logs` and reads them back in filtered pages, newest first. On the
 * way in, JSON becomes a LogEntry, with nested error and context records, and save_logs flattens
 * each entry into one row. On the way out, build_where turns the query parameters into a condition
 * that serves both the count and the page, and to_json shapes the result. The insert, the select
 * and their readers are tied together by column position, so they have to change together.
 */
#include "database/repositories/logging.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "database/repositories/paging.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/uuid.hpp"

namespace tovrel::database::repositories {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Fourteen columns and fourteen placeholders, in the order in which save_logs builds its
// parameters. `created_at` is not listed, so its value is left to the table's definition.
constexpr std::string_view kInsertSql =
    "INSERT INTO system_logs (id, timestamp, level, message, correlation_id, user_id, error_name, "
    "error_message, error_stack, context_service, context_function, context_file, context_line, "
    "metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Ends in an open WHERE because the text from build_where is appended directly. read_record
// expects these fifteen columns at positions 0 to 14.
constexpr std::string_view kSelectColumns =
    "SELECT id, timestamp, level, message, correlation_id, user_id, error_name, error_message, "
    "error_stack, context_service, context_function, context_file, context_line, metadata, "
    "created_at FROM system_logs WHERE ";

// The array form of a record must hold exactly its fields.
std::expected<void, std::string> check_length(const json& array, std::size_t fields,
                                              std::string_view record) {
  // An array with too many elements is refused just like a short one. Two elements for a
  // three-field record give "invalid length 2, expected struct ErrorInfo with 3 elements".
  if (array.size() == fields) return {};
  return std::unexpected(
      fmt::format("invalid length {}, expected {} with {} elements", array.size(), record, fields));
}

// A nested record that may be null or absent.
template <class T>
std::expected<std::optional<T>, std::string> nested(
    const std::optional<json>& value,
    const std::function<std::expected<T, std::string>(const json&)>& read) {
  // Absence and JSON null both mean "no record". A value that is present but malformed is an
  // error, not an absent record, and so fails the whole entry.
  if (!value || value->is_null()) return std::optional<T>{};
  auto item = read(*value);
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<T>(std::move(*item));
}

template <class T>
std::expected<std::optional<T>, std::string> optional_element(const json& value) {
  // In the array form the position is always there, so null is how an optional field is left out.
  if (value.is_null()) return std::optional<T>{};
  auto v = shared::read_value<T>(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Unwraps a read, returning its error from the enclosing function.
#define TRY_READ(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// A condition and its values, kept in step: the nth `?` in `sql` belongs to the nth element of
// `params`.
struct Where {
  // The always-true start lets each filter be appended with AND, and keeps the SQL valid when no
  // filter is set.
  std::string sql = "1=1";
  Params params;
};

// A level of 4 and a service "sync" give "1=1 AND level = ? AND context_service = ?" with the
// values 4 and "sync". Caller text is bound as a value and does not become part of the SQL.
Where build_where(const SystemLogsQueryParams& p) {
  Where w;
  // Text and value are added in one place, which keeps placeholders and parameters in the same
  // order. A condition passed here must contain exactly one `?`.
  auto add = [&](std::string_view condition, SqlValue value) {
    w.sql += " AND ";
    w.sql += condition;
    w.params.push_back(std::move(value));
  };
  if (p.level) add("level = ?", *p.level);
  if (p.correlation_id) add("correlation_id = ?", *p.correlation_id);
  if (p.context_service) add("context_service = ?", *p.context_service);
  const auto bound = [&](const std::optional<std::string>& value, paging::BoundSide side) {
    if (!value) return;
    // The limit is used twice: its text decides which condition bound_condition builds, and it is
    // then bound as that condition's value.
    add(paging::bound_condition("timestamp", side, *value), *value);
  };
  bound(p.start_date, paging::BoundSide::From);
  bound(p.end_date, paging::BoundSide::To);
  if (p.search) {
    // The full-text table is matched through rowid, because `id` holds a UUID. Even as a bound
    // value, MATCH reads the text as a search expression, so one it cannot parse makes the query
    // fail, which shows up first in the count.
    add("rowid IN (SELECT rowid FROM system_logs_fts WHERE system_logs_fts MATCH ?)", *p.search);
  }
  return w;
}

std::expected<LogRecord, SqlError> read_record(const Row& row) {
  LogRecord r;
  ColumnReader read(row);
  // The positions are those of kSelectColumns. Errors are checked once, after the last column.
  read(0, r.id)(1, r.timestamp)(2, r.level)(3, r.message)(4, r.correlation_id)(5, r.user_id);
  read(6, r.error_name)(7, r.error_message)(8, r.error_stack)(9, r.context_service);
  read(10, r.context_function)(11, r.context_file)(12, r.context_line)(13, r.metadata);
  read(14, r.created_at);
  if (read.error()) return std::unexpected(*read.error());
  return r;
}

}  // namespace

std::expected<ErrorInfo, std::string> error_info_from_json(const json& value) {
  constexpr std::string_view kName = "struct ErrorInfo";
  // Accepts two shapes: an array with the fields in order, or an object with named keys. In the
  // array all three places must be filled, with null for a missing stack; the object may leave
  // "stack" out.
  if (value.is_array()) {
    if (auto ok = check_length(value, 3, kName); !ok) return std::unexpected(ok.error());
    TRY_READ(name, shared::read_value<std::string>(value[0]));
    TRY_READ(message, shared::read_value<std::string>(value[1]));
    TRY_READ(stack, optional_element<std::string>(value[2]));
    return ErrorInfo{std::move(name), std::move(message), std::move(stack)};
  }
  TRY_READ(obj, shared::ObjectReader::from(value, kName));
  TRY_READ(name, obj.required<std::string>("name"));
  TRY_READ(message, obj.required<std::string>("message"));
  TRY_READ(stack, obj.optional<std::string>("stack"));
  return ErrorInfo{std::move(name), std::move(message), std::move(stack)};
}

std::expected<ContextInfo, std::string> context_info_from_json(const json& value) {
  constexpr std::string_view kName = "struct ContextInfo";
  // Takes the same two shapes as ErrorInfo, but none of the four fields is optional, so a null in
  // any of them is refused.
  if (value.is_array()) {
    if (auto ok = check_length(value, 4, kName); !ok) return std::unexpected(ok.error());
    TRY_READ(service, shared::read_value<std::string>(value[0]));
    TRY_READ(function, shared::read_value<std::string>(value[1]));
    TRY_READ(file, shared::read_value<std::string>(value[2]));
    TRY_READ(line, shared::read_value<std::int32_t>(value[3]));
    return ContextInfo{std::move(service), std::move(function), std::move(file), line};
  }
  TRY_READ(obj, shared::ObjectReader::from(value, kName));
  TRY_READ(service, obj.required<std::string>("service"));
  TRY_READ(function, obj.required<std::string>("function"));
  TRY_READ(file, obj.required<std::string>("file"));
  TRY_READ(line, obj.required<std::int32_t>("line"));
  return ContextInfo{std::move(service), std::move(function), std::move(file), line};
}

std::expected<LogEntry, std::string> log_entry_from_json(const json& value) {
  constexpr std::string_view kName = "struct LogEntry";
  std::function<std::expected<ErrorInfo, std::string>(const json&)> read_error =
      error_info_from_json;
  std::function<std::expected<ContextInfo, std::string>(const json&)> read_context =
      context_info_from_json;
  LogEntry e;
  // The array form lists the eight fields in LogEntry's order, and the nested error and context
  // may themselves be arrays or objects.
  if (value.is_array()) {
    if (auto ok = check_length(value, 8, kName); !ok) return std::unexpected(ok.error());
    TRY_READ(timestamp, shared::read_value<std::string>(value[0]));
    TRY_READ(level, shared::read_value<std::int32_t>(value[1]));
    TRY_READ(message, shared::read_value<std::string>(value[2]));
    TRY_READ(correlation, optional_element<std::string>(value[3]));
    TRY_READ(user, optional_element<std::string>(value[4]));
    TRY_READ(metadata, optional_element<json>(value[5]));
    TRY_READ(error, nested<ErrorInfo>(value[6], read_error));
    TRY_READ(context, nested<ContextInfo>(value[7], read_context));
    return LogEntry{std::move(timestamp), level,
                    std::move(message),   std::move(correlation),
                    std::move(user),      std::move(metadata),
                    std::move(error),     std::move(context)};
  }
  TRY_READ(obj, shared::ObjectReader::from(value, kName));
  TRY_READ(timestamp, obj.required<std::string>("timestamp"));
  TRY_READ(level, obj.required<std::int32_t>("level"));
  TRY_READ(message, obj.required<std::string>("message"));
  // Incoming entries use camelCase for this key and for "userId", while the query parameters and
  // the output of to_json use snake_case.
  TRY_READ(correlation, obj.optional<std::string>("correlationId"));
  TRY_READ(user, obj.optional<std::string>("userId"));
  TRY_READ(metadata, obj.optional<json>("metadata"));
  // Fetched as raw JSON first, so nested can treat a missing key and an explicit null alike before
  // the record reader sees the value.
  TRY_READ(error_value, obj.optional<json>("error"));
  TRY_READ(error, nested<ErrorInfo>(error_value, read_error));
  TRY_READ(context_value, obj.optional<json>("context"));
  TRY_READ(context, nested<ContextInfo>(context_value, read_context));
  return LogEntry{std::move(timestamp), level,
                  std::move(message),   std::move(correlation),
                  std::move(user),      std::move(metadata),
                  std::move(error),     std::move(context)};
}

std::expected<LogEntry, std::string> LogEntry::from_json(const json& value) {
  return log_entry_from_json(value);
}

std::expected<SystemLogsQueryParams, std::string> SystemLogsQueryParams::from_json(
    const json& value) {
  return query_params_from_json(value);
}

// Unlike the log records, there is no array form here. Page and page size must be given, but their
// range is not checked at this point: query_system_logs_paginated brings them into bounds.
std::expected<SystemLogsQueryParams, std::string> query_params_from_json(const json& value) {
  TRY_READ(obj, shared::ObjectReader::from(value, "struct SystemLogsQueryParams"));
  TRY_READ(page, obj.required<std::int64_t>("page"));
  TRY_READ(per_page, obj.required<std::int64_t>("per_page"));
  TRY_READ(level, obj.optional<std::int32_t>("level"));
  TRY_READ(correlation, obj.optional<std::string>("correlation_id"));
  TRY_READ(service, obj.optional<std::string>("context_service"));
  TRY_READ(search, obj.optional<std::string>("search"));
  TRY_READ(start, obj.optional<std::string>("start_date"));
  TRY_READ(end, obj.optional<std::string>("end_date"));
  return SystemLogsQueryParams{page,
                               per_page,
                               level,
                               std::move(correlation),
                               std::move(service),
                               std::move(search),
                               std::move(start),
                               std::move(end)};
}

ordered_json to_json(const LogRecord& r) {
  ordered_json j;
  j["id"] = r.id;
  j["timestamp"] = r.timestamp;
  j["level"] = r.level;
  j["message"] = r.message;
  j["correlation_id"] = shared::nullable(r.correlation_id);
  j["user_id"] = shared::nullable(r.user_id);
  j["error_name"] = shared::nullable(r.error_name);
  j["error_message"] = shared::nullable(r.error_message);
  j["error_stack"] = shared::nullable(r.error_stack);
  j["context_service"] = shared::nullable(r.context_service);
  j["context_function"] = shared::nullable(r.context_function);
  j["context_file"] = shared::nullable(r.context_file);
  j["context_line"] = shared::nullable(r.context_line);
  // Passed on as it was read from the column. save_logs stores metadata as serialised JSON text,
  // and it is not parsed back into an object here.
  j["metadata"] = shared::nullable(r.metadata);
  j["created_at"] = r.created_at;
  return j;
}

ordered_json to_json(const SystemLogsPaginatedResult& result) {
  ordered_json items = ordered_json::array();
  for (const auto& r : result.items) items.push_back(to_json(r));
  ordered_json j;
  j["items"] = std::move(items);
  // These are the values after clamping, so they can differ from the page and page size that were
  // asked for.
  j["page"] = result.page;
  j["per_page"] = result.per_page;
  j["total"] = result.total;
  j["total_pages"] = result.total_pages;
  return j;
}

std::string debug_text(const SystemLogsQueryParams& p) {
  // The doubled braces are fmt's escape for literal ones.
  return fmt::format(
      "SystemLogsQueryParams {{ page: {}, per_page: {}, level: {}, correlation_id: {}, "
      "context_service: {}, search: {}, start_date: {}, end_date: {} }}",
      p.page, p.per_page, shared::debug_option(p.level), shared::debug_option(p.correlation_id),
      shared::debug_option(p.context_service), shared::debug_option(p.search),
      shared::debug_option(p.start_date), shared::debug_option(p.end_date));
}

// Takes the entries by value so their strings can be moved out. No transaction is opened, so the
// inserts stand on their own: if the third of five fails, the first two stay stored and the last
// two are not tried.
std::expected<void, std::string> save_logs(const PoolHandle& pool, std::vector<LogEntry> entries) {
  auto conn = pool->get();
  if (!conn) return fail("Erro ao obter conexão: ", conn.error());
  auto stmt = (*conn)->prepare(kInsertSql);
  if (!stmt) return fail("Erro ao preparar statement: ", stmt.error().message);
  for (auto& e : entries) {
    std::optional<std::string> metadata;
    // JSON null is treated like missing metadata, so the column becomes NULL instead of the text
    // "null".
    if (e.metadata && !e.metadata->is_null()) metadata = shared::dump_json(*e.metadata);
    // The order must match kInsertSql. Without an error or context record, its columns are filled
    // with NULL so that the later values keep their places.
    const Params params = {
        shared::new_uuid_v4(),
        std::move(e.timestamp),
        e.level,
        std::move(e.message),
        e.correlation_id,
        e.user_id,
        e.error ? SqlValue(e.error->name) : SqlValue(),
        e.error ? SqlValue(e.error->message) : SqlValue(),
        e.error ? SqlValue(e.error->stack) : SqlValue(),
        e.context ? SqlValue(e.context->service) : SqlValue(),
        e.context ? SqlValue(e.context->function) : SqlValue(),
        e.context ? SqlValue(e.context->file) : SqlValue(),
        e.context ? SqlValue(e.context->line) : SqlValue(),
        metadata,
    };
    // SQLite refuses to bind to a statement that has been stepped and not reset, so from the
    // second entry on this has to come before bind_all.
    stmt->reset();
    auto bound = stmt->bind_all(params);
    if (!bound) return fail("Erro ao inserir log: ", bound.error().message);
    auto done = stmt->execute();
    if (!done) return fail("Erro ao inserir log: ", done.error().message);
  }
  return {};
}

std::expected<SystemLogsPaginatedResult, std::string> query_system_logs_paginated(
    const PoolHandle& pool, const SystemLogsQueryParams& params) {
  auto conn = pool->get();
  if (!conn) return fail("Erro ao obter conexão: ", conn.error());
  // Shared by the count and the page query, so the total and the listed rows follow the same
  // filters.
  const auto where = build_where(params);

  auto total = (*conn)->query_scalar<std::int64_t>(
      "SELECT COUNT(*) FROM system_logs WHERE " + where.sql, where.params);
  if (!total) return fail("Erro ao contar logs: ", total.error().message);

  SystemLogsPaginatedResult result;
  result.total = *total;
  // Brings the page size into 1 to kMaxSystemLogsPerPage, so a zero or negative request becomes 1.
  // The division below relies on it not being zero.
  result.per_page = std::clamp<std::int64_t>(params.per_page, 1, kMaxSystemLogsPerPage);
  // Rounds up so that a partly filled last page counts: 41 rows at 20 per page give 2.05 and so 3
  // pages. No rows give 0 pages.
  result.total_pages = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(result.total) / static_cast<double>(result.per_page)));
  // A page past the end becomes the last one, so page 9 of 3 answers page 3. With no rows the
  // upper bound is lifted from 0 to 1, which keeps the offset below from going negative.
  result.page =
      params.page < 1 ? 1 : std::min(params.page, std::max<std::int64_t>(result.total_pages, 1));
  // Pages count from 1: page 3 at 20 per page skips 40 rows, so with 41 rows it holds the last
  // one.
  const std::int64_t offset = (result.page - 1) * result.per_page;

  auto stmt = (*conn)->prepare(std::string(kSelectColumns) + where.sql +
                               " ORDER BY timestamp DESC LIMIT ? OFFSET ?");
  if (!stmt) return fail("Erro ao preparar query: ", stmt.error().message);
  // LIMIT and OFFSET are the last two placeholders in the text, so their values go after the
  // filter values, page size first.
  Params page_params = where.params;
  page_params.emplace_back(result.per_page);
  page_params.emplace_back(offset);
  if (auto bound = stmt->bind_all(page_params); !bound) {
    return fail("Erro ao executar query: ", bound.error().message);
  }
  auto rows = stmt->collect<LogRecord>(read_record);
  if (!rows) return fail("Erro ao coletar resultados: ", rows.error().message);
  result.items = std::move(*rows);
  return result;
}

}  // namespace tovrel::database::repositories
