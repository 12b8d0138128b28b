/*
 * Moves uploads out of the 'preparing' state once their remote folder is known, or counts a failed
 * try against them. A caller picks a target, lists its groups with their upload ids, then passes
 * the ids of a group either to the release or to the failure record. Both writes test the
 * 'preparing' status again in SQL, so a row that changed state since the listing is left alone.
 * Each function checks out its own connection, and the two writes run under the write retry with
 * their SQL and parameters built once beforehand.
 */
#include "database/repositories/preparing_uploads.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/common.hpp"

namespace tovrel::database::repositories::preparing_uploads {
namespace {

// Other media types are never released by the folder processing; a target holding only those
// would be picked on every tick and starve the others. A row without a type is a photo, as for
// the transfer and the worker.
constexpr std::string_view kTargetWithPreparing =
    "SELECT DISTINCT target_id\n     FROM uploads\n     WHERE status = 'preparing'\n"
    "       AND COALESCE(media_type, 'photo') IN ('photo', 'video')\n     LIMIT 1";

// Depth is the number of slashes, found as the length lost when they are removed: "a/b/c" has 5
// characters, "abc" has 3, so the depth is 2. The root "" and "a" both have depth 0, and the name
// order then puts the root first. A parent such as "a/b" therefore comes before "a/b/c". Unlike
// the target query, this one does not filter by media type.
constexpr std::string_view kGroups =
    "SELECT\n         COALESCE(u.subfolder, '') as folder_name,\n"
    "         COALESCE(u.media_type, 'photo') as media_type,\n"
    "         COALESCE(t.type, 'album') as target_type,\n         COUNT(*) as file_count,\n"
    "         LENGTH(COALESCE(u.subfolder, '')) - LENGTH(REPLACE(COALESCE(u.subfolder, ''), '/', "
    "'')) as depth\n       FROM uploads u\n       LEFT JOIN targets t ON u.target_id = t.id\n"
    "       WHERE u.status = 'preparing' AND u.target_id = ?1\n"
    "       GROUP BY COALESCE(u.subfolder, ''), COALESCE(u.media_type, 'photo')\n"
    "       ORDER BY depth ASC, COALESCE(u.subfolder, '') ASC";

// Folder and type go through the same COALESCE defaults as in the grouping query. The values read
// from a group therefore find its rows again, including those where the column is NULL.
constexpr std::string_view kGroupIds =
    "SELECT id FROM uploads\n       WHERE status = 'preparing'\n         AND target_id = ?1\n"
    "         AND COALESCE(subfolder, '') = ?2\n         AND COALESCE(media_type, 'photo') = ?3";

// The folder id is the first placeholder and the upload ids follow, so the parameters must be
// bound in that order. Callers return early on an empty list, so at least one id is expected here.
std::string release_sql(std::size_t ids) {
  return fmt::format(
      "UPDATE uploads\n       SET status = 'pending',\n           folder_id = ?,\n"
      "           updated_at = CURRENT_TIMESTAMP\n       WHERE status = 'preparing'\n"
      "         AND id IN ({})",
      sql_placeholders(ids));
}

// Gives the highest attempt number the group is about to reach: rows with retries 0 and 2 give 3.
// With no row still 'preparing', MAX is NULL and the answer is 0.
std::string next_attempt_sql(std::size_t ids) {
  return fmt::format(
      "SELECT COALESCE(MAX(retries + 1), 0)\n       FROM uploads\n"
      "       WHERE status = 'preparing'\n         AND id IN ({})",
      sql_placeholders(ids));
}

// Binds error, retryable flag, limit, then the ids. The limit is compared with the count after
// this attempt: with a limit of 3, a row at retries 2 fails and ends at 3.
std::string fail_sql(std::size_t ids) {
  return fmt::format(
      "UPDATE uploads\n       SET status = 'failed',\n           retries = retries + 1,\n"
      "           error = ?,\n           retryable_error = ?,\n"
      "           updated_at = CURRENT_TIMESTAMP\n       WHERE status = 'preparing'\n"
      "         AND retries + 1 >= ?\n         AND id IN ({})",
      sql_placeholders(ids));
}

// The exact complement of the test in fail_sql: with a limit of 3, a row at retries 1 goes to 2
// and stays 'preparing'. If this ran first, that same row would then meet the failing test as 2 +
// 1 and be counted twice.
std::string retry_sql(std::size_t ids) {
  return fmt::format(
      "UPDATE uploads\n       SET retries = retries + 1,\n           error = ?,\n"
      "           updated_at = CURRENT_TIMESTAMP\n       WHERE status = 'preparing'\n"
      "         AND retries + 1 < ?\n         AND id IN ({})",
      sql_placeholders(ids));
}

// Appends the ids, in order.
void append_ids(Params& params, std::span<const std::string> ids) {
  params.reserve(params.size() + ids.size());
  for (const auto& id : ids) params.emplace_back(id);
}

// Columns are read by position, so the order here must follow the SELECT list of kGroups. The
// depth is read as 64 bits and range checked before it is narrowed, so an oversized value becomes
// an error instead of wrapping.
std::expected<PreparingGroup, SqlError> read_group(const Row& row) {
  PreparingGroup g;
  std::int64_t depth = 0;
  ColumnReader read(row);
  read(0, g.folder_name)(1, g.media_type)(2, g.target_type)(3, g.file_count)(4, depth);
  if (read.error()) return std::unexpected(*read.error());
  if (!std::in_range<std::int32_t>(depth)) {
    return std::unexpected(SqlError{0, 0, fmt::format("Depth muito grande para i32: {}", depth)});
  }
  g.depth = static_cast<std::int32_t>(depth);
  return g;
}

std::expected<std::string, SqlError> read_id(const Row& row) { return row.get<std::string>(0); }

}  // namespace

std::expected<std::optional<std::string>, std::string> get_target_with_preparing_uploads() {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto target = (*conn)->query_optional<std::string>(kTargetWithPreparing, {}, read_id);
  if (!target) {
    return std::unexpected("Erro ao buscar target com preparing: " + target.error().text());
  }
  return std::move(*target);
}

std::expected<std::vector<PreparingGroup>, std::string> get_preparing_folders_for_target(
    std::string_view target_id) {
  std::vector<PreparingGroup> groups;
  {
    // The block gives the connection back before the loop below, where each id lookup checks out
    // one of its own. Holding this one meanwhile would make a single call need two connections at
    // once.
    auto conn = checkout_or_text();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto rows = list_rows<PreparingGroup>(**conn, kGroups, {target_id}, read_group);
    if (!rows) return std::unexpected(std::move(rows.error()));
    groups = std::move(*rows);
  }
  for (PreparingGroup& g : groups) {
    g.target_id = std::string(target_id);
    // The ids come from a later statement than the count, so upload_ids may differ in size from
    // file_count if rows change in between. One failed lookup fails the whole call.
    auto ids = get_upload_ids_for_folder(target_id, g.folder_name, g.media_type);
    if (!ids) return std::unexpected(std::move(ids.error()));
    g.upload_ids = std::move(*ids);
  }
  return groups;
}

std::expected<std::vector<std::string>, std::string> get_upload_ids_for_folder(
    std::string_view target_id, std::string_view folder_name, std::string_view media_type) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  ListTexts texts;
  texts.collect = "Erro ao coletar IDs: {}";
  return list_rows<std::string>(**conn, kGroupIds, {target_id, folder_name, media_type}, read_id,
                                texts);
}

std::expected<std::uint64_t, std::string> update_uploads_by_ids(
    std::span<const std::string> upload_ids, std::optional<std::int64_t> folder_id,
    const runtime::SleepFn& sleep) {
  if (upload_ids.empty()) return 0u;
  const std::string sql = release_sql(upload_ids.size());
  Params params;
  params.emplace_back(folder_id);
  append_ids(params, upload_ids);
  auto released = with_write_retry_config(
      kPreparingUploadsUpdateUploadsByIds,
      [&]() -> std::expected<std::uint64_t, std::string> {
        auto conn = checkout_or_text();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto changed = (*conn)->execute(sql, params);
        if (!changed) {
          return std::unexpected("Erro ao atualizar uploads preparing em lote: " +
                                 changed.error().text());
        }
        return static_cast<std::uint64_t>(*changed);
      },
      sleep);
  // Signalled once, after the retries have ended in success, with the number of rows that really
  // became 'pending'.
  if (released) signal_pending_rows(static_cast<std::size_t>(*released));
  return released;
}

std::expected<GroupFailure, std::string> record_folder_group_failure(
    std::span<const std::string> upload_ids, std::string_view error, bool retryable,
    std::int64_t max_attempts, const runtime::SleepFn& sleep) {
  if (upload_ids.empty()) return GroupFailure{};
  Params ids;
  append_ids(ids, upload_ids);
  const std::string next_attempt = next_attempt_sql(upload_ids.size());
  const std::string fail = fail_sql(upload_ids.size());
  const std::string retry = retry_sql(upload_ids.size());
  Params fail_params{error, retryable ? 1 : 0, max_attempts};
  append_ids(fail_params, upload_ids);
  Params retry_params{error, max_attempts};
  append_ids(retry_params, upload_ids);
  return with_write_retry_config(
      kPreparingUploadsRecordFolderGroupFailure,
      [&]() -> std::expected<GroupFailure, std::string> {
        auto conn = checkout_or_text();
        if (!conn) return std::unexpected(std::move(conn.error()));
        auto tx = (*conn)->transaction();
        if (!tx) return std::unexpected("Erro ao iniciar transação: " + tx.error().text());
        // Read before the updates, which change both the retries and the status it depends on.
        // With a limit of 3 and rows at retries 2 and 0, the attempt is 3, one row fails and the
        // other goes to 1.
        auto attempt = (*conn)->query_scalar<std::int64_t>(next_attempt, ids);
        if (!attempt) {
          return std::unexpected("Erro ao buscar tentativas do grupo preparing: " +
                                 attempt.error().text());
        }
        GroupFailure out{0, *attempt};
        // Zero means that no id is still 'preparing', so both updates are skipped and the empty
        // result is committed.
        if (out.attempt != 0) {
          // Failing first: a row is then touched by exactly one of the two updates.
          auto failed = (*conn)->execute(fail, fail_params);
          if (!failed) {
            return std::unexpected("Erro ao falhar uploads preparing em lote: " +
                                   failed.error().text());
          }
          out.rows_failed = static_cast<std::uint64_t>(*failed);
          if (auto counted = (*conn)->execute(retry, retry_params); !counted) {
            return std::unexpected("Erro ao registrar retry de uploads preparing em lote: " +
                                   counted.error().text());
          }
        }
        if (auto done = tx->commit(); !done) {
          return std::unexpected("Erro ao commit transação: " + done.error().text());
        }
        return out;
      },
      sleep);
}

}  // namespace tovrel::database::repositories::preparing_uploads
