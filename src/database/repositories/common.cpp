#include "database/repositories/common.hpp"

#include <fmt/format.h>

namespace tovrel::database::repositories {

std::string CheckoutError::text() const {
  if (from_pool) return cause;
  return fmt::format("Erro ao obter conexão: {}", cause);
}

std::expected<PooledConnection, CheckoutError> checkout_connection() {
  auto pool = get_pool();
  if (!pool) return std::unexpected(CheckoutError{true, pool.error()});
  auto conn = (*pool)->get();
  if (!conn) return std::unexpected(CheckoutError{false, conn.error()});
  return std::move(*conn);
}

}  // namespace tovrel::database::repositories
