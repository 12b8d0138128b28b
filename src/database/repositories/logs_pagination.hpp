#pragma once
// The filtered, sortable and paged query of the activity-log screen over every entry.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/paging.hpp"
#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

struct LogsQueryParams {
  std::uint64_t page = 0;  // counted from 1; 0 gives the first page
  std::uint64_t per_page = 0;
  std::optional<std::string> level{};
  std::optional<std::string> event_type{};
  std::optional<std::string> target_id{};
  std::optional<std::string> search{};
  std::optional<std::string> order_by{};   // "created_at", "event_type" or "level"
  std::optional<std::string> order_dir{};  // "ASC" or "DESC"
  // An instant; a date alone covers that whole day.
  std::optional<std::string> date_from{};
  std::optional<std::string> date_to{};

  static std::expected<LogsQueryParams, std::string> from_json(const nlohmann::json& value);
  static std::expected<LogsQueryParams, std::string> parse(std::string_view text);
  // One line naming every field with its value, for debug logs.
  std::string debug_text() const;

  bool operator==(const LogsQueryParams&) const = default;
};

struct LogEntryPaginated {
  std::string id{};
  std::string event_type{};
  std::string level{};
  std::string message{};
  std::optional<std::string> details{};  // the stored JSON text, not parsed
  std::optional<std::string> target_id{};
  std::optional<std::string> target_name{};
  std::optional<std::int64_t> file_id{};
  std::optional<std::string> file_path{};
  std::optional<std::string> file_name{};
  std::optional<std::string> upload_id{};
  std::optional<std::int64_t> monitoring_id{};
  std::optional<std::string> notification_id{};
  std::string created_at{};

  nlohmann::ordered_json to_json() const;
  bool operator==(const LogEntryPaginated&) const = default;
};

using LogsPaginatedResult = Page<LogEntryPaginated>;

WhereClause build_where_clause(const LogsQueryParams& params);
std::expected<std::int64_t, std::string> count_logs(Connection& conn,
                                                    const LogsQueryParams& params);
std::expected<std::vector<LogEntryPaginated>, std::string> fetch_logs_page(
    Connection& conn, const LogsQueryParams& params);
// Count and page on one connection of the current pool.
std::expected<LogsPaginatedResult, std::string> query_logs_page(const LogsQueryParams& params);

}  // namespace tovrel::database::repositories
