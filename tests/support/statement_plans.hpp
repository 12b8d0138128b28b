#pragma once
// The statements a call prepares, with the plan SQLite gives each on the program's schema: the
// pool must have one connection, so that every statement of the call runs on the traced one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/connection.hpp"

namespace tovrel::test {

struct PlannedStatement {
  std::string sql;
  std::string plan;  // EXPLAIN QUERY PLAN's details, one line each
};

inline std::vector<PlannedStatement> plans_of(const database::PoolHandle& pool,
                                              const std::function<void()>& run) {
  std::set<std::string> texts;
  const auto traced = [](unsigned, void* context, void* statement, void*) -> int {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql) static_cast<std::set<std::string>*>(context)->insert(sql);
    return 0;
  };
  {
    auto conn = pool->get();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return {};
    sqlite3_trace_v2((*conn)->raw(), SQLITE_TRACE_STMT, traced, &texts);
  }
  run();
  auto conn = pool->get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return {};
  sqlite3_trace_v2((*conn)->raw(), 0, nullptr, nullptr);
  std::vector<PlannedStatement> out;
  for (const auto& sql : texts) {
    if (sql.rfind("SELECT", 0) != 0 && sql.rfind("WITH", 0) != 0) continue;
    auto details = (*conn)->query_map<std::string>(
        "EXPLAIN QUERY PLAN " + sql, {},
        [](const database::Row& r) { return r.get<std::string>(3); });
    EXPECT_TRUE(details.has_value()) << sql;
    std::string plan;
    for (const auto& d : details.value_or(std::vector<std::string>{})) plan += d + "\n";
    out.push_back({sql, plan});
  }
  return out;
}

inline database::PoolSettings one_connection() {
  database::PoolSettings settings;
  settings.max_connections = 1;
  return settings;
}

// What each statement reads per call, on the program's own schema: the per-file tables only
// through an index that holds what the statement needs (a whole covering index over every
// target at most), never an automatic index, never a sort of their rows. The monitoring list
// sorts its monitorings (one per target); an ascending page sorts the uploads of one creation
// second among themselves (the index holds ties in the other order).
inline bool reads_indexes_alone(const std::string& line, const std::string& sql) {
  if (line.find("AUTOMATIC") != std::string::npos) return false;
  if (line.find("TEMP B-TREE") != std::string::npos &&
      line.find("RIGHT PART OF ORDER BY") == std::string::npos &&
      sql.find("FROM monitorings m") == std::string::npos) {
    return false;
  }
  for (std::string_view table : {"u", "up", "umf", "mf", "f", "uploads", "monitoring_files"}) {
    for (std::string_view step : {"SCAN ", "SEARCH "}) {
      const std::string head = std::string(step) + std::string(table);
      if (line.rfind(head, 0) != 0) continue;
      if (line.size() > head.size() && line[head.size()] != ' ') continue;
      // A key's lookup (a page's own rows) reads one row.
      const bool by_key =
          step == "SEARCH " && (line.find("INTEGER PRIMARY KEY") != std::string::npos ||
                                line.find("sqlite_autoindex_") != std::string::npos);
      if (line.find("COVERING INDEX") == std::string::npos && !by_key) {
        return false;
      }
    }
  }
  return true;
}

inline void expect_indexes_alone(const std::vector<PlannedStatement>& plans) {
  for (const auto& statement : plans) {
    std::istringstream lines(statement.plan);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(reads_indexes_alone(line, statement.sql)) << line << "\n" << statement.sql;
    }
  }
}

}  // namespace tovrel::test
