/*
 * Keeps settings as text under a key, one statement per call.
 */
#include "database/repositories/preferences.hpp"

#include <fmt/format.h>

#include "database/repositories/common.hpp"

namespace tovrel::database::repositories {

// The outer result tells a failed query; the inner optional is empty when the key has no row.
std::expected<std::optional<std::string>, std::string> get_preference(std::string_view key) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto value = conn->get().query_optional<std::string>(
      "SELECT value FROM preferences WHERE key = ?1", {key},
      [](const Row& row) { return row.get<std::string>(0); });
  if (!value) {
    return std::unexpected(
        fmt::format("Erro ao buscar preferência '{}': {}", key, value.error().text()));
  }
  return std::move(*value);
}

// REPLACE removes the row that conflicts and inserts a new one, so a column not listed here would
// fall back to its default.
std::expected<void, std::string> set_preference(std::string_view key, std::string_view value) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto done = conn->get().execute(
      "INSERT OR REPLACE INTO preferences (key, value, updated_at) VALUES (?1, ?2, "
      "datetime('now'))",
      {key, value});
  if (!done) {
    return std::unexpected(
        fmt::format("Erro ao salvar preferência '{}': {}", key, done.error().text()));
  }
  return {};
}

// A failed read, a missing key and any text other than exactly "true", such as "TRUE" or "1", all
// give false.
bool read_bool_preference(std::string_view key) {
  auto value = get_preference(key);
  return value && *value && **value == "true";
}

}  // namespace tovrel::database::repositories
