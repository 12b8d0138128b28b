/*
 * Reads a JSON array item by item, keeping its order, and hands on the message of a failing item
 * unchanged.
 */
#include "support/database/log_entries.hpp"

#include <utility>

#include "shared/json.hpp"

namespace tovrel::database::repositories {

std::expected<std::vector<LogEntry>, std::string> log_entries_from_json(
    const nlohmann::json& value) {
  // Iterating a null would give an empty batch and iterating an object its values, so the type is
  // checked first.
  if (!value.is_array())
    return std::unexpected(shared::json_detail::invalid_type(value, "a sequence"));
  std::vector<LogEntry> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto entry = log_entry_from_json(item);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace tovrel::database::repositories
