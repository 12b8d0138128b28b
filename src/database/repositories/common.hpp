#pragma once
// Pieces every repository shares: one pooled connection per operation, with the two failure
// forms the repositories report, and a row reader that stops at the first bad column.
#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {

// The failure "<prefix><cause>" of a repository operation.
inline std::unexpected<std::string> fail(std::string_view prefix, std::string_view cause) {
  return std::unexpected(std::string(prefix) + std::string(cause));
}

struct CheckoutError {
  bool from_pool = false;  // get_pool failed (no pool, poisoned lock)
  std::string cause;

  // What the operation answers: the pool's text unchanged, else "Erro ao obter conexão: ...".
  std::string text() const;
};

std::expected<PooledConnection, CheckoutError> checkout_connection();
// The same on a given pool (the database a job belongs to, not the one published now).
std::expected<PooledConnection, CheckoutError> checkout_connection(const PoolHandle& pool);
// The same, failing with the text the operation answers.
std::expected<PooledConnection, std::string> checkout_or_text();
std::expected<PooledConnection, std::string> checkout_or_text(const PoolHandle& pool);
// checkout_or_text that also logs a failed checkout (not a missing pool) at ERROR under
// `log_target` as "[Database] - deu erro ao pegar conexão do banco" with `target_id`.
std::expected<PooledConnection, std::string> checkout_or_text_logged(std::string_view log_target,
                                                                     std::string_view target_id);
// checkout_or_text that also logs a failed checkout (not a missing pool) of `operation`: WARN
// "[Database] - conexão indisponível temporariamente (<operation>)" when the cause is passing,
// else ERROR "[Database] - deu erro ao pegar conexão do banco (<operation>)"; the log carries
// `fields` and then the error.
std::expected<PooledConnection, CheckoutError> checkout_for_operation(
    std::string_view log_target, std::string_view operation,
    std::vector<telemetry::Field> fields = {});

// `write` (Connection& -> std::expected<T, std::string>) as one of the pool's grouped writes
// (Pool::write_grouped): its own result, once its transaction committed. A failed checkout
// answers what `on_checkout` makes of the cause; a failed begin or commit answers
// `commit_prefix` and SQLite's words.
template <typename T, typename Write, typename OnCheckout>
std::expected<T, std::string> write_grouped(Pool& pool, Write&& write, OnCheckout&& on_checkout,
                                            std::string_view commit_prefix) {
  std::expected<T, std::string> out = std::unexpected(std::string());
  auto grouped = pool.write_grouped([&](Connection& conn) {
    out = write(conn);
    return out.has_value();
  });
  if (grouped) return out;
  if (grouped.error().checkout) return std::unexpected(on_checkout(grouped.error().text));
  return std::unexpected(std::string(commit_prefix) + grouped.error().text);
}

// Runs `operation` with get_pool bound to `pool` on this thread: the operation writes into the
// database of the work that called it, whichever is published meanwhile. A null pool answers
// the not-initialised text.
template <typename Operation>
auto on_pool(const PoolHandle& pool, Operation&& operation) -> decltype(operation()) {
  if (!pool) return std::unexpected(std::string(NOT_INITIALIZED_TEXT));
  PoolBinding bound(pool);
  return operation();
}

// "?,?,?" for n values, the form every IN list of the queue uses; "" for none.
std::string sql_placeholders(std::size_t n);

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

// Where a listing failed: preparing, running (the bind and the first step) or collecting
// (later steps and the row mapping).
enum class ListStage { Prepare, Run, Collect };

struct ListError {
  ListStage stage;
  SqlError error;
};

// Prepares and binds `sql`, then maps every row with `map` (Row -> expected<T, SqlError>).
// A failure of the first step counts as `first_step` (some listings report it as running the
// query, others as collecting its rows).
template <typename T, typename Map>
std::expected<std::vector<T>, ListError> collect_rows(Connection& conn, std::string_view sql,
                                                      const Params& params, Map&& map,
                                                      ListStage first_step = ListStage::Run) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(ListError{ListStage::Prepare, std::move(stmt.error())});
  if (auto bound = stmt->bind_all(params); !bound) {
    return std::unexpected(ListError{ListStage::Run, std::move(bound.error())});
  }
  std::vector<T> out;
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more) {
      return std::unexpected(
          ListError{first ? first_step : ListStage::Collect, std::move(more.error())});
    }
    if (!*more) break;
    auto item = map(stmt->row());
    if (!item) return std::unexpected(ListError{ListStage::Collect, std::move(item.error())});
    out.push_back(std::move(*item));
  }
  return out;
}

// Failure texts of a listing, each with one "{}" for the database error.
struct ListTexts {
  std::string prepare = "Erro ao preparar query: {}";
  std::string run = "Erro ao executar query: {}";
  std::string collect = "Erro ao coletar resultados: {}";

  std::string text(const ListError& e) const {
    const std::string& form = e.stage == ListStage::Prepare ? prepare
                              : e.stage == ListStage::Run   ? run
                                                            : collect;
    return fmt::format(fmt::runtime(form), e.error.text());
  }
};

// collect_rows with the failure as text.
template <typename T, typename Map>
std::expected<std::vector<T>, std::string> list_rows(Connection& conn, std::string_view sql,
                                                     const Params& params, Map&& map,
                                                     const ListTexts& texts = {},
                                                     ListStage first_step = ListStage::Run) {
  auto rows = collect_rows<T>(conn, sql, params, std::forward<Map>(map), first_step);
  if (!rows) return std::unexpected(texts.text(rows.error()));
  return std::move(*rows);
}

}  // namespace tovrel::database::repositories
