#pragma once
// A batch of log entries read from the interface's JSON, for the tests; never in the program.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/logging.hpp"

namespace tovrel::database::repositories {

// The first entry that fails to read fails the whole batch.
std::expected<std::vector<LogEntry>, std::string> log_entries_from_json(
    const nlohmann::json& value);

}  // namespace tovrel::database::repositories
