/*
 * Finds upload rows that still hold a storage key and upload id without a completed mark, and
 * passes those pairs on once the database has let go of them. Deleting reads the pairs and removes
 * the rows in one transaction, then gives them to a process-wide hook after the commit. The
 * failed-row path clears the stored columns instead and returns the pair to its caller. Without a
 * hook, a release only logs the count.
 */
#include "database/repositories/queue/open_multiparts.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "database/repositories/queue/held_uploads.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::queue {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::queue::open_multiparts";

// A NULL multipart_completed does not equal 0, so such a row is not taken as open.
constexpr std::string_view kOpen =
    "multipart_key IS NOT NULL AND multipart_upload_id IS NOT NULL AND multipart_completed = 0";

struct HookCell {
  std::mutex mutex;
  OpenMultipartsHook hook;
};

HookCell& hook_cell() {
  static HookCell cell;
  return cell;
}

std::expected<OpenMultipart, SqlError> read_open(const Row& row) {
  auto key = row.get<std::string>(0);
  if (!key) return std::unexpected(key.error());
  auto id = row.get<std::string>(1);
  if (!id) return std::unexpected(id.error());
  return OpenMultipart{std::move(*key), std::move(*id)};
}

}  // namespace

std::expected<std::vector<OpenMultipart>, SqlError> open_multiparts_on(Connection& conn,
                                                                       std::string_view where,
                                                                       const Params& params) {
  auto held = held_uploads::exclusion("id");
  // The exclusion's text ends the statement, so its values go after the caller's.
  Params all = params;
  for (auto& p : held.params) all.push_back(std::move(p));
  // The parentheses keep an OR inside `where` from bypassing the conditions that follow.
  const std::string sql =
      fmt::format("SELECT multipart_key, multipart_upload_id FROM uploads WHERE ({}) AND {}{}",
                  where, kOpen, held.sql);
  return conn.query_map<OpenMultipart>(sql, all, read_open);
}

std::expected<std::int64_t, SqlError> delete_uploads_releasing(Connection& conn,
                                                               std::string_view where,
                                                               const Params& params) {
  // Takes SQLite's write lock before the read, so no other connection changes the rows between the
  // read and the delete.
  auto tx = conn.transaction(TxMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto open = open_multiparts_on(conn, where, params);
  if (!open) return std::unexpected(open.error());
  // Uses `where` without the exclusion: held rows are deleted too, though their uploads are not in
  // `open`.
  auto deleted = conn.execute(fmt::format("DELETE FROM uploads WHERE {}", where), params);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  // Waits for the commit, since a rolled back delete would leave rows pointing at uploads already
  // given up.
  release_open_multiparts(std::move(*open));
  return *deleted;
}

void set_open_multiparts_hook(OpenMultipartsHook hook) {
  std::lock_guard lock(hook_cell().mutex);
  hook_cell().hook = std::move(hook);
}

void release_open_multiparts(std::vector<OpenMultipart> uploads) {
  if (uploads.empty()) return;
  // Copied under the lock and called outside it, so a hook that calls back into these functions
  // does not deadlock.
  OpenMultipartsHook hook;
  {
    std::lock_guard lock(hook_cell().mutex);
    hook = hook_cell().hook;
  }
  if (!hook) {
    telemetry::warn(kTarget, "[Database] - multipart uploads abertos sem quem os aborte",
                    {{"count", static_cast<std::int64_t>(uploads.size())}});
    return;
  }
  hook(std::move(uploads));
}

std::expected<std::optional<OpenMultipart>, std::string> take_finally_failed_multipart(
    const PoolHandle& pool, std::string_view upload_id, std::int32_t max_retries) {
  const auto failed = [](const SqlError& e) {
    return std::unexpected("Erro ao liberar multipart upload: " + e.text());
  };
  auto conn = pool->get();
  if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
  auto tx = (*conn)->transaction(TxMode::Immediate);
  if (!tx) return failed(tx.error());
  // The read and the update share this text and its numbered parameters. With max_retries 3, a
  // retryable row qualifies at 3 retries but not at 2.
  const std::string where = fmt::format(
      "id = ?1 AND status = 'failed' AND (retryable_error = 0 OR retries >= ?2) AND {}", kOpen);
  auto open = (*conn)->query_optional<OpenMultipart>(
      fmt::format("SELECT multipart_key, multipart_upload_id FROM uploads WHERE {}", where),
      {upload_id, max_retries}, read_open);
  if (!open) return failed(open.error());
  if (!*open) return std::optional<OpenMultipart>{};
  // With the key set to NULL the row no longer matches kOpen, so a second call answers empty.
  if (auto cleared = (*conn)->execute(
          fmt::format("UPDATE uploads SET multipart_key = NULL, multipart_upload_id = NULL, "
                      "multipart_parts = NULL WHERE {}",
                      where),
          {upload_id, max_retries});
      !cleared) {
    return failed(cleared.error());
  }
  if (auto done = tx->commit(); !done) return failed(done.error());
  return std::move(*open);
}

}  // namespace tovrel::database::repositories::queue
