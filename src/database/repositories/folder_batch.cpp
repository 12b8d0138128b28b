/*
 * Reads and writes `target_folders`, the table tying a target's local paths to remote folder ids,
 * and shapes its rows as structs or JSON. Calls without a connection parameter check one out
 * themselves, and bulk writes go chunk by chunk with one transaction and one prepared statement
 * per chunk. save_folder_to_cache and query_folder_id_for_path normalise the local path, while the
 * other writers and get_folder_ids_if_exists use it as given, so a row is found only under the
 * spelling it was stored with.
 */
#include "database/repositories/folder_batch.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "database/helpers.hpp"
#include "database/repositories/chunked_write.hpp"
#include "database/repositories/common.hpp"
#include "shared/json.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::folder_batch";

// get_target_folders reads these columns by position, so a change of order here must be repeated
// in its reader.
constexpr std::string_view kSelectFoldersSql =
    "SELECT id, target_id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, "
    "id_pai_video, synced_at FROM target_folders WHERE target_id = ?1 ORDER BY local_path";

// The placeholders are unnumbered, so the four ids have to be bound twice: seven values for the
// insert, then four for the update. COALESCE lets a NULL id leave the stored one alone: with photo
// id 7 stored, binding none keeps 7 and binding 9 replaces it. `nome` is missing from the update,
// which is why an existing row keeps its name.
constexpr std::string_view kSaveFolderSql =
    "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video, "
    "id_pai_foto, id_pai_video) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(target_id, local_path) DO UPDATE SET "
    "remote_id_foto = COALESCE(?, remote_id_foto), remote_id_video = COALESCE(?, remote_id_video), "
    "id_pai_foto = COALESCE(?, id_pai_foto), id_pai_video = COALESCE(?, id_pai_video), "
    "synced_at = CURRENT_TIMESTAMP";

// OR IGNORE leaves a row that already holds this target and path untouched, and the statement then
// reports zero changes. cache_missing_target_folders counts new rows by that.
constexpr std::string_view kInsertMissingSql =
    "INSERT OR IGNORE INTO target_folders (target_id, local_path, nome, synced_at) "
    "VALUES (?1, ?2, ?3, datetime('now'))";

// Same merge rule as kSaveFolderSql, but the numbered placeholders let ?4 to ?7 serve both the
// insert and the update, so seven bound values are enough.
constexpr std::string_view kSaveFromApiSql =
    "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, remote_id_video, "
    "id_pai_foto, id_pai_video, synced_at)\n"
    "           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, CURRENT_TIMESTAMP)\n"
    "           ON CONFLICT(target_id, local_path) DO UPDATE SET\n"
    "             remote_id_foto = COALESCE(?4, remote_id_foto),\n"
    "             remote_id_video = COALESCE(?5, remote_id_video),\n"
    "             id_pai_foto = COALESCE(?6, id_pai_foto),\n"
    "             id_pai_video = COALESCE(?7, id_pai_video),\n"
    "             synced_at = CURRENT_TIMESTAMP";

// get_target_folders_all depends on this column order, positions 0 to 10.
constexpr std::string_view kSelectAllSql =
    "SELECT id, local_path, nome, remote_id_foto, remote_id_video, id_pai_foto, id_pai_video, "
    "ordem, quantidade_fotos, quantidade_videos, synced_at FROM target_folders "
    "WHERE target_id = ? ORDER BY local_path ASC";

// A listing on a connection of its own, with the standard failure texts.
template <typename T, typename Map>
std::expected<std::vector<T>, std::string> list_target_rows(std::string_view sql,
                                                            std::string_view target_id, Map&& map) {
  // The first dereference below unwraps the expected, the second the pooled handle. The handle
  // lives until the rows have been collected, so `map` runs while the connection is still held.
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  return list_rows<T>(**conn, sql, {target_id}, std::forward<Map>(map));
}

}  // namespace

std::expected<std::vector<TargetFolder>, std::string> get_target_folders(
    std::string_view target_id) {
  auto folders = list_target_rows<TargetFolder>(
      kSelectFoldersSql, target_id, [](const Row& row) -> std::expected<TargetFolder, SqlError> {
        TargetFolder f;
        ColumnReader read(row);
        // The positions follow kSelectFoldersSql. The reader's error is looked at once, after the
        // whole chain, and a failed column makes the listing fail instead of giving a half-filled
        // folder.
        read(0, f.id)(1, f.target_id)(2, f.local_path)(3, f.nome)(4, f.remote_id_foto)(
            5, f.remote_id_video)(6, f.id_pai_foto)(7, f.id_pai_video)(8, f.synced_at);
        if (read.error()) return std::unexpected(*read.error());
        return f;
      });
  if (!folders) return folders;
  telemetry::debug(kTarget, fmt::format("[FolderBatch] Listadas {} pastas para target {}",
                                        folders->size(), target_id));
  return folders;
}

std::expected<void, std::string> save_folder_to_cache(
    const PoolHandle& pool, std::string_view target_id, std::string_view local_path,
    std::string_view name, std::optional<std::int64_t> remote_id_foto,
    std::optional<std::int64_t> remote_id_video, std::optional<std::int64_t> id_pai_foto,
    std::optional<std::int64_t> id_pai_video) {
  // The overload below finds its connection through checkout_or_text, so on_pool must make `pool`
  // the current one for as long as the lambda runs. The arguments are captured by reference and
  // are valid only during this call.
  return on_pool(pool, [&] {
    return save_folder_to_cache(target_id, local_path, name, remote_id_foto, remote_id_video,
                                id_pai_foto, id_pai_video);
  });
}

std::expected<void, std::string> save_folder_to_cache(
    std::string_view target_id, std::string_view local_path, std::string_view name,
    std::optional<std::int64_t> remote_id_foto, std::optional<std::int64_t> remote_id_video,
    std::optional<std::int64_t> id_pai_foto, std::optional<std::int64_t> id_pai_video) {
  // Normalised once, ahead of the retries, so all attempts write the same key, and it is the key
  // query_folder_id_for_path later looks for.
  const std::string path = shared::normalize_relative_path(local_path);
  // The order must match the placeholders of kSaveFolderSql: target, path, name and four ids for
  // the insert, then the same four ids for the update.
  const Params params = {target_id,
                         path,
                         shared::trim_whitespace(name),
                         remote_id_foto,
                         remote_id_video,
                         id_pai_foto,
                         id_pai_video,
                         remote_id_foto,
                         remote_id_video,
                         id_pai_foto,
                         id_pai_video};
  // The connection is checked out inside the retried lambda, so an attempt takes its own and gives
  // it back on return. None is held while waiting for the next attempt.
  auto written = with_write_retry_config(
      kFolderBatchSaveFolderToCache, [&]() -> std::expected<std::int64_t, std::string> {
        auto conn = checkout_or_text();
        if (!conn) return std::unexpected(conn.error());
        auto changed = (*conn)->execute(kSaveFolderSql, params);
        if (!changed) {
          return std::unexpected(
              fmt::format("Erro ao salvar pasta no cache: {}", changed.error().text()));
        }
        return *changed;
      });
  // The number of changed rows is dropped, because an insert and an update count equally as
  // success here.
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::optional<std::int64_t>, SqlError> query_folder_id_for_path(
    Connection& conn, std::string_view target_id, std::string_view local_path,
    std::string_view media_type) {
  // The column comes from the fixed pair, never from the caller's text.
  const std::string sql =
      fmt::format("SELECT {} FROM target_folders WHERE target_id = ?1 AND local_path = ?2",
                  folder_kind_columns(media_type).remote_id);
  // Two optionals are nested here: the outer one is empty when there is no row, the inner one when
  // the row exists but its id column is NULL.
  auto value = conn.query_optional<std::optional<std::int64_t>>(
      sql, {target_id, shared::normalize_relative_path(local_path)},
      [](const Row& row) { return row.get<std::optional<std::int64_t>>(0); });
  if (!value) return std::unexpected(std::move(value.error()));
  // Both kinds of absence become a plain "none", so a caller cannot tell an unknown folder from
  // one without a remote id for this media kind.
  if (*value && **value) return **value;
  return std::optional<std::int64_t>{};
}

std::expected<std::optional<std::int64_t>, std::string> get_folder_id_for_path(
    std::string_view target_id, std::string_view local_path, std::string_view media_type) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  return get_folder_id_for_path(**conn, target_id, local_path, media_type);
}

// Drops the error that query_folder_id_for_path reports, so this overload always answers a value.
// Code that must tell a failed read from a missing folder has to call query_folder_id_for_path
// directly.
std::expected<std::optional<std::int64_t>, std::string> get_folder_id_for_path(
    Connection& conn, std::string_view target_id, std::string_view local_path,
    std::string_view media_type) {
  auto value = query_folder_id_for_path(conn, target_id, local_path, media_type);
  if (value && *value) return *value;
  // Unknown, not yet created and unreadable all mean "no remote folder yet".
  if (!local_path.empty()) {
    // A miss on an empty path is not logged. The path shown is the caller's spelling, not the
    // normalised key that was looked up.
    telemetry::debug(kTarget, "[FolderBatch] Pasta não encontrada no cache para local_path",
                     {{"target", "monitoring.folder"},
                      {"target_id", target_id},
                      {"local_path", local_path},
                      {"media_type", media_type}});
  }
  return std::optional<std::int64_t>{};
}

std::expected<std::optional<FolderRemoteIds>, std::string> get_folder_ids_if_exists(
    std::string_view target_id, std::string_view local_path) {
  // This is an engaged result holding two absent ids, which differs from the empty result given
  // when a non-empty path has no row.
  if (local_path.empty()) return FolderRemoteIds{};
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  auto ids = (*conn)->query_optional<FolderRemoteIds>(
      "SELECT remote_id_foto, remote_id_video FROM target_folders WHERE target_id = ?1 AND "
      "local_path = ?2",
      {target_id, local_path}, [](const Row& row) -> std::expected<FolderRemoteIds, SqlError> {
        FolderRemoteIds out;
        ColumnReader read(row);
        read(0, out.photo)(1, out.video);
        if (read.error()) return std::unexpected(*read.error());
        return out;
      });
  if (!ids) return std::unexpected("Erro ao verificar pasta no banco: " + ids.error().text());
  // Moves out the inner optional. A row whose two id columns are both NULL still gives an engaged
  // result, so the outer optional tells whether the row exists.
  return std::move(*ids);
}

std::expected<std::uint64_t, std::string> cache_missing_target_folders(
    std::string_view target_id, std::span<const std::string> local_paths) {
  // Holds views into the caller's strings, so nothing is copied; `local_paths` must stay alive and
  // unchanged until the call returns.
  std::vector<std::string_view> work;
  std::unordered_set<std::string_view> seen;
  for (const auto& path : local_paths) {
    if (path.empty()) continue;
    // The set filters repeats while the vector keeps first-seen order. For "a", "", "a/b", "a" the
    // work list becomes "a", "a/b".
    if (seen.insert(path).second) work.push_back(path);
  }
  // With nothing left to insert, the answer is zero and no connection is taken.
  if (work.empty()) return 0;

  return write_in_chunks<std::string_view>(
      kFolderBatchInsertTargetFoldersBatch, std::span<const std::string_view>(work),
      [&](std::span<const std::string_view> chunk) -> std::expected<std::uint64_t, std::string> {
        auto conn = checkout_or_text();
        if (!conn) return std::unexpected(conn.error());
        // Leaving the lambda before the commit rolls this chunk back, so a chunk is stored whole
        // or not at all.
        auto tx = (*conn)->transaction();
        if (!tx)
          return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error().text()));
        auto stmt = (*conn)->prepare(kInsertMissingSql);
        if (!stmt) {
          return std::unexpected(
              fmt::format("Erro ao inserir target_folder: {}", stmt.error().text()));
        }
        // Counted inside the lambda, so running a chunk again starts from zero and cannot count
        // its rows twice.
        std::uint64_t inserted = 0;
        for (const std::string_view path : chunk) {
          // The name is the last path segment. In "a/b/c" the last slash is at index 3, so the
          // name starts at 4 and is "c"; a path without a slash is its own name. With a trailing
          // slash the name would be empty.
          const auto slash = path.rfind('/');
          const std::string_view name =
              slash == std::string_view::npos ? path : path.substr(slash + 1);
          auto changed = execute_row(*stmt, {target_id, path, name});
          if (!changed) {
            return std::unexpected(
                fmt::format("Erro ao inserir target_folder: {}", changed.error().text()));
          }
          // An ignored insert changes no row, so paths already in the map are left out of the
          // answer.
          if (*changed > 0) ++inserted;
        }
        // The count is handed back only after the commit, so it never includes rows that were
        // rolled back.
        if (auto done = tx->commit(); !done) {
          return std::unexpected(fmt::format("Erro ao commit: {}", done.error().text()));
        }
        return inserted;
      });
}

std::expected<std::uint64_t, std::string> save_folders_from_api(
    std::string_view target_id, std::span<const RemoteFolderEntry> entries,
    const runtime::SleepFn& sleep) {
  // Entries are not deduplicated. When a key occurs twice, the later entry is merged over the
  // earlier one, with its present ids winning, and both are counted.
  return write_in_chunks<RemoteFolderEntry>(
      kFolderBatchSaveFoldersFromApi, entries,
      [&](std::span<const RemoteFolderEntry> chunk) -> std::expected<std::uint64_t, std::string> {
        auto conn = checkout_or_text();
        if (!conn) return std::unexpected(conn.error());
        // Rolled back when it goes out of scope uncommitted.
        auto tx = (*conn)->transaction();
        if (!tx)
          return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error().text()));
        // Prepared once per chunk and run again for the chunk's entries. A failure here belongs to
        // no particular entry, so the text names the chunk's first one, which relies on the chunk
        // not being empty.
        auto stmt = (*conn)->prepare(kSaveFromApiSql);
        if (!stmt) {
          return std::unexpected(fmt::format("Erro ao inserir pasta '{}': {}", chunk.front().key,
                                             stmt.error().text()));
        }
        for (const auto& e : chunk) {
          // The seven values follow ?1 to ?7 of kSaveFromApiSql, photo id before video id and then
          // the parents in the same order.
          auto changed = execute_row(*stmt, {target_id, e.key, e.name, e.photo_id, e.video_id,
                                             e.photo_parent_id, e.video_parent_id});
          if (!changed) {
            return std::unexpected(
                fmt::format("Erro ao inserir pasta '{}': {}", e.key, changed.error().text()));
          }
        }
        if (auto done = tx->commit(); !done) {
          return std::unexpected(fmt::format("Erro ao commit: {}", done.error().text()));
        }
        // Counts entries, not new rows: one that merely refreshed an existing row is included,
        // unlike in cache_missing_target_folders.
        return chunk.size();
      },
      {}, sleep);
}

std::expected<std::vector<nlohmann::ordered_json>, std::string> get_target_folders_all(
    std::string_view target_id) {
  return list_target_rows<nlohmann::ordered_json>(
      kSelectAllSql, target_id,
      [](const Row& row) -> std::expected<nlohmann::ordered_json, SqlError> {
        std::int64_t id = 0, ordem = 0, fotos = 0, videos = 0;
        std::string local_path, nome, synced_at;
        std::optional<std::int64_t> rid_foto, rid_video, pai_foto, pai_video;
        ColumnReader read(row);
        read(0, id)(1, local_path)(2, nome)(3, rid_foto)(4, rid_video)(5, pai_foto)(6, pai_video)(
            7, ordem)(8, fotos)(9, videos)(10, synced_at);
        if (read.error()) return std::unexpected(*read.error());
        // An ordered_json object keeps its keys in insertion order, so the order of these
        // assignments is the key order of the output.
        nlohmann::ordered_json o;
        o["id"] = id;
        o["local_path"] = std::move(local_path);
        o["nome"] = std::move(nome);
        o["remote_id_foto"] = shared::nullable(rid_foto);
        o["remote_id_video"] = shared::nullable(rid_video);
        o["id_pai_foto"] = shared::nullable(pai_foto);
        o["id_pai_video"] = shared::nullable(pai_video);
        o["ordem"] = ordem;
        o["quantidade_fotos"] = fotos;
        o["quantidade_videos"] = videos;
        o["synced_at"] = std::move(synced_at);
        return o;
      });
}

std::expected<std::vector<nlohmann::ordered_json>, std::string> get_cached_folders_by_type(
    std::string_view target_id, std::string_view media_type) {
  const FolderKindColumns c = folder_kind_columns(media_type);
  // Anything other than exactly "photo" gives 2, including an empty text or "Photo". That is the
  // same split as in folder_kind_columns, so the number and the chosen columns always agree.
  const int tipo = is_photo_kind(media_type) ? 1 : 2;
  // For "photo" this selects remote_id_foto, nome, id_pai_foto, ordem and quantidade_fotos, then
  // the two shared columns. The remote id is passed twice, as the first column and in the IS NOT
  // NULL filter, and that filter is what allows `id` below to be read as a plain integer.
  const std::string sql = fmt::format(
      "SELECT {}, nome, {}, ordem, {}, synced_at, local_path FROM target_folders "
      "WHERE target_id = ? AND {} IS NOT NULL ORDER BY ordem ASC",
      c.remote_id, c.parent_id, c.count, c.remote_id);
  return list_target_rows<nlohmann::ordered_json>(
      sql, target_id, [tipo](const Row& row) -> std::expected<nlohmann::ordered_json, SqlError> {
        std::int64_t id = 0, ordem = 0, count = 0;
        std::string nome, synced_at, local_path;
        std::optional<std::int64_t> parent;
        ColumnReader read(row);
        read(0, id)(1, nome)(2, parent)(3, ordem)(4, count)(5, synced_at)(6, local_path);
        if (read.error()) return std::unexpected(*read.error());
        nlohmann::ordered_json o;
        // Here "id" is the remote folder id, whereas get_target_folders_all puts the table's own
        // row id under that key.
        o["id"] = id;
        o["nome"] = std::move(nome);
        o["id_pai"] = shared::nullable(parent);
        o["tipo"] = tipo;
        o["ordem"] = ordem;
        o["quantidade_arquivos"] = count;
        o["synced_at"] = std::move(synced_at);
        o["local_path"] = std::move(local_path);
        return o;
      });
}

std::expected<void, std::string> cache_folder_entries(std::string_view target_id,
                                                      std::string_view media_type,
                                                      std::span<const FolderCacheEntry> entries) {
  const FolderKindColumns c = folder_kind_columns(media_type);
  // {0}, {1} and {2} are the kind's id, parent and count columns, each used in the insert and
  // again in the update. The update assigns without COALESCE, so a given value always replaces the
  // stored one, even a zero.
  const std::string sql = fmt::format(
      "INSERT INTO target_folders (target_id, local_path, nome, {0}, {1}, ordem, {2}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(target_id, local_path) DO UPDATE SET "
      "{0} = ?8, {1} = ?9, ordem = ?10, {2} = ?11, synced_at = CURRENT_TIMESTAMP",
      c.remote_id, c.parent_id, c.count);
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  for (const FolderCacheEntry& e : entries) {
    // Eleven values: seven for the insert, then id, parent, order and count again for ?8 to ?11.
    auto changed = (*conn)->execute(sql, {target_id, e.local_path, e.nome, e.id, e.parent_id,
                                          e.ordem, e.count, e.id, e.parent_id, e.ordem, e.count});
    if (!changed) return fail("Erro ao salvar pasta no cache: ", changed.error().text());
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> newest_folder_sync(
    std::string_view target_id) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // The times are compared as text, which matches time order because datetime('now') and
  // CURRENT_TIMESTAMP both write year first with fixed widths. SQLite puts NULL last in descending
  // order, so a NULL comes back only when no row of the target has a time.
  auto newest = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT synced_at FROM target_folders WHERE target_id = ?1 ORDER BY synced_at DESC LIMIT 1",
      {target_id}, [](const Row& row) { return row.get<std::optional<std::string>>(0); });
  if (!newest || !*newest) return std::optional<std::string>{};
  return std::move(**newest);
}

std::expected<void, std::string> clear_target_folders(std::string_view target_id) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // Deleting nothing is also a success, so clearing an unknown target raises no error.
  auto done = (*conn)->execute("DELETE FROM target_folders WHERE target_id = ?1", {target_id});
  if (!done) return fail("Erro ao limpar cache: ", done.error().text());
  return {};
}

std::expected<void, std::string> clear_all_target_folders() {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // There is no WHERE clause: the folder maps of all targets go at once.
  auto done = (*conn)->execute("DELETE FROM target_folders", {});
  if (!done) return fail("Erro ao limpar todo cache: ", done.error().text());
  return {};
}

}  // namespace tovrel::database::repositories
