/*
 * Reads, writes and clears preference rows, giving each failure the Database kind. Single keys go
 * through the preference repository, while clearing everything checks out a connection and runs
 * its own SQL.
 */
#include "interface/storage/preferences.hpp"

#include "database/repositories/common.hpp"
#include "database/repositories/preferences.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::storage {
namespace {

constexpr std::string_view kTarget = "app::interface::storage::preferences";

}  // namespace

std::expected<std::optional<std::string>, shared::AppError> get_preference(const std::string& key) {
  telemetry::debug(kTarget, "Buscando preferência", {{"key", key}});
  auto value = database::repositories::get_preference(key);
  if (!value) return std::unexpected(shared::AppError::database(std::move(value.error())));
  // Unwraps only the outer result. The inner optional travels on, so a key without a row is a
  // success holding nothing, not an error.
  return std::move(*value);
}

std::expected<void, shared::AppError> set_preference(const std::string& key,
                                                     const std::string& value) {
  // The value may be private: only its length is logged.
  telemetry::debug(kTarget, "Salvando preferência", {{"key", key}, {"value_len", value.size()}});
  auto stored = database::repositories::set_preference(key, value);
  if (!stored) return std::unexpected(shared::AppError::database(std::move(stored.error())));
  return {};
}

std::expected<void, shared::AppError> clear_all_preferences() {
  telemetry::warn(kTarget, "[Interface] - limpando TODAS as preferências");
  auto conn = database::repositories::checkout_or_text();
  // A failed checkout keeps its own text, whereas a failed DELETE gets a prefix, so the two can be
  // told apart.
  if (!conn) return std::unexpected(shared::AppError::database(std::move(conn.error())));
  // There is no WHERE clause, so settings such as "app_locale" go too.
  if (auto done = conn->get().execute("DELETE FROM preferences"); !done) {
    return std::unexpected(
        shared::AppError::database("Erro ao limpar preferências: " + done.error().text()));
  }
  return {};
}

}  // namespace tovrel::interface::storage
