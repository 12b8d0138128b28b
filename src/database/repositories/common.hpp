#pragma once
// Pieces every repository shares: one pooled connection per operation, with the two failure
// forms the repositories report, and a row reader that stops at the first bad column.
#include <expected>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace tovrel::database::repositories {

struct CheckoutError {
  bool from_pool = false;  // get_pool failed (no pool, poisoned lock)
  std::string cause;

  // What the operation answers: the pool's text unchanged, else "Erro ao obter conexão: ...".
  std::string text() const;
};

std::expected<PooledConnection, CheckoutError> checkout_connection();

// Reads columns into fields; after the first failure it reads nothing more and keeps that error.
class ColumnReader {
 public:
  explicit ColumnReader(const Row& row) : row_(row) {}

  template <typename T>
  ColumnReader& operator()(int index, T& out) {
    if (error_) return *this;
    auto v = row_.get<T>(index);
    if (v) {
      out = std::move(*v);
    } else {
      error_ = std::move(v.error());
    }
    return *this;
  }

  const std::optional<SqlError>& error() const { return error_; }

 private:
  Row row_;
  std::optional<SqlError> error_;
};

}  // namespace tovrel::database::repositories
