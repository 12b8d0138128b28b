/*
 * Takes one pooled connection for a repository operation and turns a failure into a CheckoutError
 * or ready text. The variants without a pool argument look the pool up through get_pool first, and
 * a CheckoutError remembers in from_pool whether the pool itself or the checkout from it failed.
 * The two logging variants write to the log for a failed checkout alone and hand a pool failure
 * back silently.
 */
#include "database/repositories/common.hpp"

#include <fmt/format.h>

#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {

std::string CheckoutError::text() const {
  if (from_pool) return cause;
  return fmt::format("Erro ao obter conexão: {}", cause);
}

std::string sql_placeholders(std::size_t n) {
  std::string out;
  // This return also guards the size below: with n at 0, 2 * n - 1 would wrap round to the largest
  // size_t.
  if (n == 0) return out;
  // n marks and n - 1 commas: 3 values give "?,?,?", 5 characters.
  out.reserve(2 * n - 1);
  out += '?';
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

std::expected<PooledConnection, CheckoutError> checkout_connection() {
  auto pool = get_pool();
  if (!pool) return std::unexpected(CheckoutError{true, pool.error()});
  return checkout_connection(*pool);
}

std::expected<PooledConnection, CheckoutError> checkout_connection(const PoolHandle& pool) {
  if (!pool) return std::unexpected(CheckoutError{true, std::string(NOT_INITIALIZED_TEXT)});
  auto conn = pool->get();
  if (!conn) return std::unexpected(CheckoutError{false, conn.error()});
  return std::move(*conn);
}

std::expected<PooledConnection, std::string> checkout_or_text() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return std::move(*conn);
}

std::expected<PooledConnection, std::string> checkout_or_text(const PoolHandle& pool) {
  auto conn = checkout_connection(pool);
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

std::expected<PooledConnection, CheckoutError> checkout_for_operation(
    std::string_view log_target, std::string_view operation, std::vector<telemetry::Field> fields) {
  auto conn = checkout_connection();
  // Success and a pool failure leave together here, both unlogged.
  if (conn || conn.error().from_pool) return conn;
  // A reference into conn, so conn has to stay untouched until the log calls are done; it is then
  // returned with its error intact.
  const std::string& cause = conn.error().cause;
  fields.push_back(telemetry::error_field("error", cause));
  if (shared::is_transient_db_error(cause)) {
    telemetry::log(telemetry::Level::Warn, log_target,
                   fmt::format("[Database] - conexão indisponível temporariamente ({})", operation),
                   std::move(fields));
  } else {
    telemetry::log(telemetry::Level::Error, log_target,
                   fmt::format("[Database] - deu erro ao pegar conexão do banco ({})", operation),
                   std::move(fields));
  }
  return conn;
}

}  // namespace tovrel::database::repositories
