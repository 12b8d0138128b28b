#pragma once
// Repository of the `targets` table: a target's identity, name and collection id, and the
// upsert that makes sure a target row exists before anything refers to it.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace tovrel::database::repositories {

struct TargetInfo {
  std::string id;
  std::string type;
  std::string name;
  std::optional<std::string> slug;
};

void to_json(nlohmann::ordered_json& j, const TargetInfo& t);

std::expected<std::optional<TargetInfo>, std::string> get_target_info(std::string_view target_id);
std::expected<std::optional<std::string>, std::string> get_target_name(std::string_view target_id);
// The same on the given pool (a job's own database).
std::expected<std::optional<std::string>, std::string> get_target_name(const PoolHandle& pool,
                                                                       std::string_view target_id);
// Absent for a missing row and for a target without a collection.
std::expected<std::optional<std::string>, std::string> get_target_collection_id(
    std::string_view target_id);

// Sets the collection id (and updated_at); a target without a row changes nothing.
std::expected<void, std::string> set_target_collection_id(std::string_view target_id,
                                                          std::string_view collection_id);

// Soft delete: deleted_at and updated_at become now. A target without a row changes nothing
// and still counts as done.
std::expected<void, std::string> mark_target_as_deleted(std::string_view target_id);

// The lock retry of `ensure_target_exists`: attempts, the base of the doubling delay, and the
// sleep (a blocking sleep on the calling thread when empty). `fault` lets tests fail an
// attempt (numbered from 1) with the given database text instead of running it.
struct EnsureTargetRetry {
  int max_attempts = 5;
  std::chrono::milliseconds base_delay{50};
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<std::string>(int attempt)> fault;
};

// Creates or refreshes the row; a placeholder name never replaces a name the user gave.
std::expected<void, std::string> ensure_target_exists(std::string_view target_id,
                                                      std::string_view type, std::string_view name,
                                                      const std::optional<std::string>& slug,
                                                      const EnsureTargetRetry& retry = {});

// The same upsert for callers that know no real name: a new row is named `name`, an existing
// row keeps the name it has (and its slug); both refresh updated_at.
std::expected<void, std::string> register_target(std::string_view target_id, std::string_view type,
                                                 std::string_view name,
                                                 const EnsureTargetRetry& retry = {});

}  // namespace tovrel::database::repositories
