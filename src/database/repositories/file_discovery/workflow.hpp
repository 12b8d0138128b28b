#pragma once
// The `files` upsert of the intake, on the caller's connection so it can join a transaction.
#include <cstdint>
#include <expected>
#include <string>

#include "database/repositories/file_discovery.hpp"
#include "database/sqlite.hpp"

namespace tovrel::database::repositories::file_discovery {

// Answers the row id, the existing one when the directory and name are already known. A file
// offered again with the same size keeps its stored checksum unless a new one is given.
std::expected<std::int64_t, std::string> insert_or_update_file(Connection& conn,
                                                               const DiscoveredFile& file);

}  // namespace tovrel::database::repositories::file_discovery
