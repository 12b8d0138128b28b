#include "database/repositories/common.hpp"

#include <fmt/format.h>

#include "telemetry/log.hpp"

namespace tovrel::database::repositories {

std::string CheckoutError::text() const {
  if (from_pool) return cause;
  return fmt::format("Erro ao obter conexão: {}", cause);
}

std::string sql_placeholders(std::size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(2 * n - 1);
  out += '?';
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

std::expected<PooledConnection, CheckoutError> checkout_connection() {
  auto pool = get_pool();
  if (!pool) return std::unexpected(CheckoutError{true, pool.error()});
  auto conn = (*pool)->get();
  if (!conn) return std::unexpected(CheckoutError{false, conn.error()});
  return std::move(*conn);
}

std::expected<PooledConnection, std::string> checkout_or_text() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return std::move(*conn);
}

std::expected<PooledConnection, std::string> checkout_or_text_logged(std::string_view log_target,
                                                                     std::string_view target_id) {
  auto conn = checkout_connection();
  if (conn) return std::move(*conn);
  if (!conn.error().from_pool) {
    telemetry::error(
        log_target, "[Database] - deu erro ao pegar conexão do banco",
        {{"target_id", target_id}, telemetry::error_field("error", conn.error().cause)});
  }
  return std::unexpected(conn.error().text());
}

}  // namespace tovrel::database::repositories
