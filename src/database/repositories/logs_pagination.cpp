/*
 * Turns a set of query parameters into a total and one page of log entries. Both statements take
 * their WHERE text and bound values from build_where_clause, so the total and the page filter
 * alike. query_logs_page checks out a connection, counts first, then fetches on the same
 * connection, and stops at the first failure. The parameters are read from JSON, and the entries
 * are written back to JSON with a fixed key order.
 */
#include "database/repositories/logs_pagination.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/repositories/common.hpp"
#include "database/repositories/paging.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories {
namespace {

// Left joins keep an entry whose target or file row is missing; its joined columns then come back
// as NULL. The trailing space matters, since the WHERE text is appended directly.
constexpr std::string_view kFrom =
    "FROM logs l LEFT JOIN targets t ON l.target_id = t.id LEFT JOIN files f ON l.file_id = f.id ";
// read_entry takes these columns by position, so a column added or moved here must be added or
// moved there too.
constexpr std::string_view kColumns =
    "SELECT l.id, l.event_type, l.level, l.message, l.details, l.target_id, t.name as target_name, "
    "l.file_id, f.full_path as file_path, f.file_name, l.upload_id, l.monitoring_id, "
    "l.notification_id, l.created_at ";

// Quoting through the JSON dump keeps None apart from the text "None", which prints as
// Some("None"), and escapes line breaks so the result stays on one line.
std::string debug_opt(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + shared::dump_json(nlohmann::json(*value)) + ")";
}

std::expected<LogEntryPaginated, SqlError> read_entry(const Row& row) {
  LogEntryPaginated e;
  ColumnReader read(row);
  read(0, e.id)(1, e.event_type)(2, e.level)(3, e.message)(4, e.details)(5, e.target_id)(
      6, e.target_name)(7, e.file_id)(8, e.file_path)(9, e.file_name)(10, e.upload_id)(
      11, e.monitoring_id)(12, e.notification_id)(13, e.created_at);
  // One check after the whole chain covers the fourteen reads; a partly filled entry is never
  // returned.
  if (read.error()) return std::unexpected(*read.error());
  return e;
}

}  // namespace

std::expected<LogsQueryParams, std::string> LogsQueryParams::from_json(
    const nlohmann::json& value) {
  auto reader = shared::ObjectReader::from(value, "struct LogsQueryParams");
  if (!reader) return std::unexpected(std::move(reader.error()));
  LogsQueryParams p;
  shared::RecordFields f(*reader);
  // Only the two paging numbers must be present. An absent filter stays empty and adds no
  // condition in build_where_clause.
  f.required("page", p.page)
      .required("per_page", p.per_page)
      .optional("level", p.level)
      .optional("event_type", p.event_type)
      .optional("target_id", p.target_id)
      .optional("search", p.search)
      .optional("order_by", p.order_by)
      .optional("order_dir", p.order_dir)
      .optional("date_from", p.date_from)
      .optional("date_to", p.date_to);
  return f.finish(std::move(p));
}

std::expected<LogsQueryParams, std::string> LogsQueryParams::parse(std::string_view text) {
  return shared::parse_record<LogsQueryParams>(text);
}

std::string LogsQueryParams::debug_text() const {
  return fmt::format(
      "LogsQueryParams {{ page: {}, per_page: {}, level: {}, event_type: {}, target_id: {}, "
      "search: {}, order_by: {}, order_dir: {}, date_from: {}, date_to: {} }}",
      page, per_page, debug_opt(level), debug_opt(event_type), debug_opt(target_id),
      debug_opt(search), debug_opt(order_by), debug_opt(order_dir), debug_opt(date_from),
      debug_opt(date_to));
}

nlohmann::ordered_json LogEntryPaginated::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["event_type"] = event_type;
  out["level"] = level;
  out["message"] = message;
  // Optional fields keep their key even when empty. The details go out as a string holding JSON
  // text, not as a nested object, so the reader has to parse them.
  out["details"] = shared::nullable(details);
  out["target_id"] = shared::nullable(target_id);
  out["target_name"] = shared::nullable(target_name);
  out["file_id"] = shared::nullable(file_id);
  out["file_path"] = shared::nullable(file_path);
  out["file_name"] = shared::nullable(file_name);
  out["upload_id"] = shared::nullable(upload_id);
  out["monitoring_id"] = shared::nullable(monitoring_id);
  out["notification_id"] = shared::nullable(notification_id);
  out["created_at"] = created_at;
  return out;
}

// Conditions and values are appended in step because the placeholders are positional. Level
// "error" with search "cam" gives "WHERE level = ? AND (message LIKE ? OR details LIKE ?)" and the
// values error, %cam%, %cam%. With no filter the text stays empty. Column names without a prefix
// must be unique among the joined tables, and the date conditions need the table alias l in every
// statement that uses the clause.
WhereClause build_where_clause(const LogsQueryParams& params) {
  std::vector<std::string> conditions;
  WhereClause clause;
  if (params.level) {
    conditions.push_back("level = ?");
    clause.params.emplace_back(*params.level);
  }
  if (params.event_type) {
    conditions.push_back("event_type = ?");
    clause.params.emplace_back(*params.event_type);
  }
  if (params.target_id) {
    conditions.push_back("target_id = ?");
    clause.params.emplace_back(*params.target_id);
  }
  if (params.search) {
    conditions.push_back("(message LIKE ? OR details LIKE ?)");
    // The percent signs on both sides make it a substring match. The pattern is bound twice, once
    // for each placeholder in the condition.
    const std::string pattern = "%" + *params.search + "%";
    clause.params.emplace_back(pattern);
    clause.params.emplace_back(pattern);
  }
  const auto bound = [&](const std::optional<std::string>& value, paging::BoundSide side) {
    if (!value) return;
    conditions.push_back(paging::bound_condition("l.created_at", side, *value));
    clause.params.emplace_back(*value);
  };
  bound(params.date_from, paging::BoundSide::From);
  bound(params.date_to, paging::BoundSide::To);
  if (!conditions.empty()) clause.text = fmt::format("WHERE {}", fmt::join(conditions, " AND "));
  return clause;
}

std::expected<std::int64_t, std::string> count_logs(Connection& conn,
                                                    const LogsQueryParams& params) {
  const WhereClause clause = build_where_clause(params);
  // The joins add no row and take none away (each finds one row at most by its key, and a row
  // without one stays), yet reading every listed row's file for them took most of the count.
  const std::string sql = "SELECT COUNT(*) FROM logs l " + clause.text;
  auto total = conn.query_scalar<std::int64_t>(sql, clause.params);
  if (!total) return fail("Erro ao contar logs: ", total.error().message);
  return *total;
}

std::expected<std::vector<LogEntryPaginated>, std::string> fetch_logs_page(
    Connection& conn, const LogsQueryParams& params) {
  const auto offset = paging::page_offset(params.page, params.per_page);
  if (!offset) return std::vector<LogEntryPaginated>{};  // a page that far out holds nothing

  const WhereClause clause = build_where_clause(params);
  // A column name or direction cannot be a bound value, so the request only selects among fixed
  // words. An absent or unknown order_by sorts by creation time, and anything but exactly "ASC",
  // including "asc", sorts descending.
  std::string_view column = "l.created_at";
  if (params.order_by == "event_type") {
    column = "l.event_type";
  } else if (params.order_by == "level") {
    column = "l.level";
  }
  const std::string_view direction = params.order_dir == "ASC" ? "ASC" : "DESC";

  const std::string sql = fmt::format("{}{}{} ORDER BY {} {} LIMIT ? OFFSET ?", kColumns, kFrom,
                                      clause.text, column, direction);
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail("Erro ao preparar query: ", stmt.error().message);

  // The LIMIT and OFFSET placeholders stand last in the statement, so their values have to follow
  // those of the filters.
  const Params values = paging::page_values(clause.params, params.per_page, *offset);
  if (auto ok = stmt->bind_all(values); !ok) {
    return fail("Erro ao executar query: ", ok.error().message);
  }

  std::vector<LogEntryPaginated> items;
  // The first step is what runs the query, so a failure there is reported as an execution error; a
  // failure on a later step is reported as one of collecting results. Rows already read are
  // dropped in both cases.
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more) {
      return fail(first ? "Erro ao executar query: " : "Erro ao coletar resultados: ",
                  more.error().message);
    }
    if (!*more) break;
    auto entry = read_entry(stmt->row());
    if (!entry) return fail("Erro ao coletar resultados: ", entry.error().message);
    items.push_back(std::move(*entry));
  }
  return items;
}

std::expected<LogsPaginatedResult, std::string> query_logs_page(const LogsQueryParams& params) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());

  auto total = count_logs(conn->get(), params);
  if (!total) return std::unexpected(std::move(total.error()));
  auto items = fetch_logs_page(conn->get(), params);
  if (!items) return std::unexpected(std::move(items.error()));

  return LogsPaginatedResult{.items = std::move(*items),
                             .total = *total,
                             .page = params.page,
                             .per_page = params.per_page,
                             .total_pages = paging::total_pages(*total, params.per_page)};
}

}  // namespace tovrel::database::repositories
