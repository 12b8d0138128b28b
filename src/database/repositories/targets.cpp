/*
 * Reads and writes single rows of the targets table, returning failures as text for the caller.
 * The getters share one read path that separates a failed query from a missing row. The two
 * updates run once on a connection of their own, while the two upserts go through upsert_target,
 * which repeats the statement when the database is locked. Those upserts differ in their SQL: one
 * may rename an existing row, the other only touches its timestamp.
 */
#include "database/repositories/targets.hpp"

#include <thread>

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::targets";
constexpr std::string_view kTargetNameSql = "SELECT name FROM targets WHERE id = ?1";
constexpr std::string_view kTargetNameLog = "[Database] - deu erro ao buscar nome do target";
constexpr std::string_view kTargetNameError = "Erro ao buscar nome do target";

// With 'Praia' stored, an incoming 'Sem título' leaves 'Praia'; with 'Sem título' stored, an
// incoming 'Praia' or 'Evento Novo' replaces it. Both placeholder lists must hold the same names,
// or one placeholder would be protected as if the user had chosen it. On conflict, type,
// created_at and deleted_at stay as stored, so a soft-deleted target remains marked as deleted.
constexpr std::string_view kUpsertSql =
    "INSERT INTO targets (id, type, name, slug, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'))\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "  -- a placeholder name replaces only another placeholder, never a name the user gave\n"
    "  name = CASE\n"
    "    WHEN excluded.name IN ('Sem título', 'Álbum Novo', 'Evento Novo')\n"
    "     AND targets.name NOT IN ('Sem título', 'Álbum Novo', 'Evento Novo')\n"
    "    THEN targets.name\n"
    "    ELSE excluded.name\n"
    "  END,\n"
    "  -- a missing slug keeps the stored one\n"
    "  slug = COALESCE(excluded.slug, targets.slug),\n"
    "  updated_at = datetime('now')";

// Takes the same four parameters as kUpsertSql so that upsert_target can run either statement; on
// conflict the name, type and slug passed in are ignored.
constexpr std::string_view kRegisterSql =
    "INSERT INTO targets (id, type, name, slug, created_at, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, datetime('now'), datetime('now'))\n"
    "ON CONFLICT(id) DO UPDATE SET updated_at = datetime('now')";

// Gives three outcomes: an error, an empty optional when no row matches, or the mapped value. The
// statement may use only ?1, which is bound to target_id. A failed checkout is passed on as it
// came, without the prefix.
template <typename T>
std::expected<std::optional<T>, std::string> read_one_on(
    std::expected<PooledConnection, std::string> conn, std::string_view target_id,
    std::string_view sql, const std::function<std::expected<T, SqlError>(const Row&)>& map,
    std::string_view log_line, std::string_view error_prefix) {
  if (!conn) return std::unexpected(conn.error());
  auto row = (*conn)->template query_optional<T>(sql, {target_id}, map);
  if (!row) {
    telemetry::error(
        kTarget, log_line,
        {{"target_id", target_id}, telemetry::error_field("error", row.error().text())});
    return std::unexpected(fmt::format("{}: {}", error_prefix, row.error().text()));
  }
  return std::move(*row);
}

// T cannot be deduced from a lambda passed as a std::function, so the callers name it explicitly.
template <typename T>
std::expected<std::optional<T>, std::string> read_one(
    std::string_view target_id, std::string_view sql,
    const std::function<std::expected<T, SqlError>(const Row&)>& map, std::string_view log_line,
    std::string_view error_prefix) {
  return read_one_on<T>(checkout_or_text_logged(kTarget, target_id), target_id, sql, map, log_line,
                        error_prefix);
}

// The test is a case-sensitive search in the message text: "database is locked" qualifies, while
// "database table is locked" matches neither phrase and is not retried.
bool is_lock_error(std::string_view text) {
  return text.find("database is locked") != std::string_view::npos ||
         text.find("busy") != std::string_view::npos;
}

}  // namespace

// nlohmann::json finds this function by argument-dependent lookup, so it must stay in the
// namespace of TargetInfo. The slug key is written even when there is no slug, with the value
// null.
void to_json(nlohmann::ordered_json& j, const TargetInfo& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["type"] = t.type;
  j["name"] = t.name;
  j["slug"] = t.slug ? nlohmann::ordered_json(*t.slug) : nlohmann::ordered_json(nullptr);
}

std::expected<std::optional<TargetInfo>, std::string> get_target_info(std::string_view target_id) {
  return read_one<TargetInfo>(
      target_id, "SELECT id, type, name, slug FROM targets WHERE id = ?1",
      [](const Row& r) -> std::expected<TargetInfo, SqlError> {
        TargetInfo t;
        ColumnReader read(r);
        // The indexes follow the column order of the SELECT above, so both must change together.
        // The error is checked once, after the last column, and a partly filled record is dropped.
        read(0, t.id)(1, t.type)(2, t.name)(3, t.slug);
        if (read.error()) return std::unexpected(*read.error());
        return t;
      },
      "[Database] - deu erro ao buscar info do target", "Erro ao buscar info do target");
}

std::expected<std::optional<std::string>, std::string> get_target_name(std::string_view target_id) {
  return read_one<std::string>(
      target_id, kTargetNameSql, [](const Row& r) { return r.get<std::string>(0); }, kTargetNameLog,
      kTargetNameError);
}

std::expected<std::optional<std::string>, std::string> get_target_name(const PoolHandle& pool,
                                                                       std::string_view target_id) {
  return read_one_on<std::string>(
      checkout_or_text(pool), target_id, kTargetNameSql,
      [](const Row& r) { return r.get<std::string>(0); }, kTargetNameLog, kTargetNameError);
}

std::expected<std::optional<std::string>, std::string> get_target_collection_id(
    std::string_view target_id) {
  // The value type is itself optional, which gives two levels: the outer one is empty when there
  // is no row, the inner one when the column is NULL. Both end up as an empty result below.
  auto id = read_one<std::optional<std::string>>(
      target_id, "SELECT collection_id FROM targets WHERE id = ?1",
      [](const Row& r) { return r.get<std::optional<std::string>>(0); },
      "[Database] - deu erro ao buscar collection_id do target",
      "Erro ao buscar collection_id do target");
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<std::string>{};
  return std::move(**id);
}

std::expected<void, std::string> set_target_collection_id(std::string_view target_id,
                                                          std::string_view collection_id) {
  auto conn = checkout_or_text_logged(kTarget, target_id);
  if (!conn) return std::unexpected(conn.error());
  // Here ?1 is the collection id and ?2 the target, unlike the other statements in which the
  // target comes first.
  auto done = (*conn)->execute(
      "UPDATE targets SET collection_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      {collection_id, target_id});
  if (!done) {
    telemetry::error(
        kTarget, "[Database] - deu erro ao definir collection_id do target",
        {{"target_id", target_id}, telemetry::error_field("error", done.error().text())});
    return std::unexpected("Erro ao definir collection_id do target: " + done.error().text());
  }
  // This line shows that the statement ran, not that a row changed, since the number of affected
  // rows is not checked.
  telemetry::info(kTarget, "collection_id definido com sucesso",
                  {{"target_id", target_id}, {"collection_id", collection_id}});
  return {};
}

std::expected<void, std::string> mark_target_as_deleted(std::string_view target_id) {
  auto conn = checkout_or_text_logged(kTarget, target_id);
  if (!conn) return std::unexpected(conn.error());
  // Rows already marked are not excluded, so a second call moves deleted_at forward to the new
  // time.
  auto done = (*conn)->execute(
      "UPDATE targets SET deleted_at = datetime('now'), updated_at = datetime('now') WHERE id = ?1",
      {target_id});
  if (!done) {
    telemetry::error(
        kTarget, "[Database] - deu erro ao marcar target como deletado",
        {{"target_id", target_id}, telemetry::error_field("error", done.error().text())});
    return std::unexpected("Erro ao marcar target como deletado: " + done.error().text());
  }
  telemetry::info(kTarget, "Target marcado como deletado (soft delete)",
                  {{"target_id", target_id}});
  return {};
}

namespace {

// One upsert statement, retried while the database is locked.
std::expected<void, std::string> upsert_target(std::string_view sql, std::string_view target_id,
                                               std::string_view type, std::string_view name,
                                               const std::optional<std::string>& slug,
                                               const EnsureTargetRetry& retry) {
  auto pool = get_pool();
  if (!pool) return std::unexpected(pool.error());
  const Params params{target_id, type, name, slug};
  // At least one attempt is made even for zero or a negative setting; otherwise the loop would be
  // skipped and the call would fail with an empty cause.
  const int max_attempts = retry.max_attempts < 1 ? 1 : retry.max_attempts;

  std::string failure;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    // A failed checkout ends the call at once, whatever attempts remain; only failures of the
    // statement itself are retried.
    auto conn = (*pool)->get();
    if (!conn) {
      telemetry::error(kTarget, "[Database] - deu erro ao pegar conexão do banco",
                       {{"target_id", target_id}, telemetry::error_field("error", conn.error())});
      return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
    }

    // An injected text takes the place of the execute but passes through the same lock test, waits
    // and logging as a real failure.
    std::optional<std::string> injected = retry.fault ? retry.fault(attempt) : std::nullopt;
    if (!injected) {
      auto done = (*conn)->execute(sql, params);
      if (done) {
        if (attempt > 1) {
          telemetry::info(
              kTarget,
              fmt::format(
                  "[targets] ⚠️ ensure_target_exists bem-sucedido após {} tentativa(s)",
                  attempt));
        }
        return {};
      }
      failure = done.error().text();
    } else {
      failure = std::move(*injected);
    }

    // Other errors would fail again in the same way, so they leave at once. The last attempt also
    // leaves here, before a wait that no attempt would follow.
    if (!is_lock_error(failure) || attempt == max_attempts) break;
    telemetry::debug(kTarget, "Database locked, retrying",
                     {{"target_id", target_id},
                      {"attempt", static_cast<std::uint32_t>(attempt)},
                      {"max_retries", static_cast<std::uint32_t>(max_attempts)},
                      telemetry::error_field("error", failure)});
    // With the defaults of 50 ms and five attempts the waits are 50, 100, 200 and 400 ms, so a
    // call that stays locked sleeps 750 ms in total, plus the time spent in the attempts.
    const auto delay = retry.base_delay * (std::int64_t{1} << (attempt - 1));
    telemetry::info(
        kTarget,
        fmt::format("[targets] ⚠️ Database locked ao criar target {} - Retry {}/{} em {}ms...",
                    target_id, attempt, max_attempts, delay.count()));
    // This attempt's connection is released after the wait; the next attempt checks out anew.
    if (retry.sleep) {
      retry.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }

  // The kind of failure decides only the log level; the caller gets the same error text either
  // way.
  if (shared::is_transient_db_error(failure)) {
    telemetry::warn(kTarget, "[Database] - falha transitória ao criar/atualizar target",
                    {{"target_id", target_id}, telemetry::error_field("error", failure)});
  } else {
    telemetry::error(kTarget, "[Database] - deu erro ao criar/atualizar target",
                     {{"target_id", target_id}, telemetry::error_field("error", failure)});
  }
  return std::unexpected(fmt::format("Erro ao criar/atualizar target: {}", failure));
}

}  // namespace

std::expected<void, std::string> ensure_target_exists(std::string_view target_id,
                                                      std::string_view type, std::string_view name,
                                                      const std::optional<std::string>& slug,
                                                      const EnsureTargetRetry& retry) {
  return upsert_target(kUpsertSql, target_id, type, name, slug, retry);
}

std::expected<void, std::string> register_target(std::string_view target_id, std::string_view type,
                                                 std::string_view name,
                                                 const EnsureTargetRetry& retry) {
  // Without a slug a new row stores NULL, which a later ensure_target_exists can fill in through
  // its COALESCE.
  return upsert_target(kRegisterSql, target_id, type, name, std::nullopt, retry);
}

}  // namespace tovrel::database::repositories
