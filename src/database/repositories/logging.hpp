#pragma once
// The system log: the back end's own warnings and errors and the interface's technical log
// entries, stored in `system_logs` and paged, filtered and searched for the interface.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace tovrel::database::repositories {

struct ErrorInfo {
  std::string name;
  std::string message;
  std::optional<std::string> stack;
};

struct ContextInfo {
  std::string service;
  std::string function;
  std::string file;
  std::int32_t line = 0;
};

// One entry to store; its id is made when it is stored.
struct LogEntry {
  std::string timestamp;
  std::int32_t level = 0;  // 0 debug, 1 info, 2 warning, 3 error
  std::string message;
  std::optional<std::string> correlation_id;
  std::optional<std::string> user_id;
  std::optional<nlohmann::json> metadata;
  std::optional<ErrorInfo> error;
  std::optional<ContextInfo> context;

  // log_entry_from_json.
  static std::expected<LogEntry, std::string> from_json(const nlohmann::json& value);
};

// One stored row as read back.
struct LogRecord {
  std::string id;
  std::string timestamp;
  std::int32_t level = 0;
  std::string message;
  std::optional<std::string> correlation_id;
  std::optional<std::string> user_id;
  std::optional<std::string> error_name;
  std::optional<std::string> error_message;
  std::optional<std::string> error_stack;
  std::optional<std::string> context_service;
  std::optional<std::string> context_function;
  std::optional<std::string> context_file;
  std::optional<std::int32_t> context_line;
  std::optional<std::string> metadata;  // the stored JSON text
  std::string created_at;
};

struct SystemLogsQueryParams {
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::optional<std::int32_t> level;
  std::optional<std::string> correlation_id;
  std::optional<std::string> context_service;
  std::optional<std::string> search;  // a full-text expression over message and error message
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;

  // query_params_from_json.
  static std::expected<SystemLogsQueryParams, std::string> from_json(const nlohmann::json& value);
};

struct SystemLogsPaginatedResult {
  std::vector<LogRecord> items;
  std::int64_t page = 1;
  std::int64_t per_page = 1;
  std::int64_t total = 0;
  std::int64_t total_pages = 0;
};

inline constexpr std::int64_t kMaxSystemLogsPerPage = 500;

// Readers of the interface's JSON: an object, or an array of the fields in declaration order.
std::expected<ErrorInfo, std::string> error_info_from_json(const nlohmann::json& value);
std::expected<ContextInfo, std::string> context_info_from_json(const nlohmann::json& value);
std::expected<LogEntry, std::string> log_entry_from_json(const nlohmann::json& value);
std::expected<SystemLogsQueryParams, std::string> query_params_from_json(
    const nlohmann::json& value);

nlohmann::ordered_json to_json(const LogRecord& record);
nlohmann::ordered_json to_json(const SystemLogsPaginatedResult& result);
// "SystemLogsQueryParams { page: 1, per_page: 50, level: None, correlation_id: Some(\"x\"), ... }"
std::string debug_text(const SystemLogsQueryParams& params);

// Inserts the entries in order, each on its own; the first failure ends the call and the
// entries before it stay.
std::expected<void, std::string> save_logs(const PoolHandle& pool, std::vector<LogEntry> entries);

std::expected<SystemLogsPaginatedResult, std::string> query_system_logs_paginated(
    const PoolHandle& pool, const SystemLogsQueryParams& params);

}  // namespace tovrel::database::repositories
