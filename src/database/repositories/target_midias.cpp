/*
 * Keeps the photos and videos of a target in `target_midias` and reads them back by page, by name
 * or as a whole. Rows arrive in two ways: the syncs replace full records, while the batch insert
 * adds bare names and leaves existing rows alone. Both go through `write_in_chunks`, where each
 * chunk has its own connection and transaction, so chunks committed before a failure stay stored.
 * The callback given along with the chunk writer invalidates the target's entry in
 * `target_midias_cache`. A missing folder id is stored as folder 0, the root, and the page and
 * expiry reads apply the same mapping.
 */
#include "database/repositories/target_midias.hpp"

#include <utility>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/chunked_write.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "shared/json.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::target_midias";

// REPLACE deletes a row that conflicts on a unique key and inserts a new one, so nothing of the
// old row survives: columns not listed here, such as `thumbnail_url`, return to their defaults.
// The numbering ?1 to ?11 has to match the value list in `sync_photos`.
constexpr std::string_view kSyncPhotoSql =
    "INSERT OR REPLACE INTO target_midias ( target_id, file_name, file_size, folder_id, remote_id, "
    "media_type, mini_url, med_url, arquivo_url, price_cents, capa_album, remote_created_at, "
    "remote_updated_at, synced_at ) VALUES (?1, ?2, NULL, ?3, ?4, 'photo', ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, datetime('now'))";

// Unlike the photo statement this one stores a size, as ?3, which moves the folder to ?4 and the
// remote id to ?5. The twelve values in `sync_videos` follow this numbering.
constexpr std::string_view kSyncVideoSql =
    "INSERT OR REPLACE INTO target_midias ( target_id, file_name, file_size, folder_id, remote_id, "
    "media_type, arquivo_url, thumbnail_url, price_cents, processing, duration_seconds, "
    "remote_created_at, remote_updated_at, synced_at ) VALUES (?1, ?2, ?3, ?4, ?5, 'video', ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, datetime('now'))";

// IGNORE keeps an existing row as it is, with its urls, price and `synced_at`, so adding a name
// again never wipes what a full sync stored. A skipped row reports zero changes, which the batch
// insert uses for its count. A foreign key violation is not covered by IGNORE and still fails.
constexpr std::string_view kInsertNameSql =
    "INSERT OR IGNORE INTO target_midias (target_id, file_name, folder_id, media_type, synced_at) "
    "VALUES (?1, ?2, ?3, ?4, datetime('now'))";

// Rows added by name alone have no urls, price or remote times, hence the COALESCE defaults:
// without them those NULLs would reach fields that cannot be empty. `remote_id` and `arquivo_url`
// stay nullable and are read into optionals. Newest comes first, by the first time present among
// created, updated and synced.
constexpr std::string_view kPhotosPageSql =
    "SELECT remote_id, file_name, COALESCE(mini_url, ''), COALESCE(med_url, ''), arquivo_url, "
    "COALESCE(price_cents, 0), COALESCE(capa_album, 0), folder_id, "
    "COALESCE(remote_created_at, synced_at), COALESCE(remote_updated_at, synced_at) "
    "FROM target_midias WHERE target_id = ?1 AND media_type = 'photo' AND folder_id = ?2 "
    "ORDER BY COALESCE(remote_created_at, remote_updated_at, synced_at) DESC LIMIT ?3 OFFSET ?4";

// Here `arquivo_url` becomes an empty text, while `thumbnail_url` and `duration_seconds` may stay
// NULL. The column order is tied to the indexes used in `get_cached_videos_page`.
constexpr std::string_view kVideosPageSql =
    "SELECT remote_id, file_name, COALESCE(arquivo_url, ''), thumbnail_url, "
    "COALESCE(price_cents, 0), duration_seconds, COALESCE(file_size, 0), folder_id, "
    "COALESCE(processing, 0), COALESCE(remote_created_at, synced_at), "
    "COALESCE(remote_updated_at, synced_at) "
    "FROM target_midias WHERE target_id = ?1 AND media_type = 'video' AND folder_id = ?2 "
    "ORDER BY COALESCE(remote_created_at, remote_updated_at, synced_at) DESC LIMIT ?3 OFFSET ?4";

// MAX over no rows is NULL, so a folder with nothing stored counts as expired. Otherwise the
// newest row decides for the whole folder, however old the others are. With ?4 = 5 at 12:10:00 the
// limit is 12:05:00: a newest row of 12:04:59 gives 1, one of exactly 12:05:00 gives 0. Comparing
// the texts works because this date format sorts in time order.
constexpr std::string_view kExpiredSql =
    "SELECT CASE WHEN MAX(synced_at) IS NULL THEN 1 "
    "WHEN MAX(synced_at) < datetime('now', '-' || ?4 || ' minutes') THEN 1 ELSE 0 END "
    "FROM target_midias WHERE target_id = ?1 AND media_type = ?2 AND folder_id = ?3";

constexpr std::string_view kTargetMidiasSql =
    "SELECT target_id, file_name, file_size, folder_id, media_type, synced_at FROM target_midias "
    "WHERE target_id = ?1 ORDER BY file_name";

// One chunk of page records: a transaction, one execution of `sql` per record, a commit.
template <typename T, typename ParamsOf>
std::expected<std::uint64_t, std::string> write_records(Pool& pool, std::string_view sql,
                                                        std::string_view row_error,
                                                        std::span<const T> chunk,
                                                        ParamsOf&& params_of) {
  // The order of declaration matters: locals are destroyed in reverse, so the statement goes
  // first, then the transaction, and the connection last. Declared the other way round, the
  // transaction would outlive the connection it runs on.
  auto conn = pool.get();
  if (!conn) return std::unexpected(fmt::format("Erro ao obter conexão: {}", conn.error()));
  auto tx = (*conn)->transaction();
  if (!tx) return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error().text()));
  auto stmt = (*conn)->prepare(sql);
  // `row_error` is a pattern with one `{}` known only at run time, so it needs `fmt::runtime`. It
  // serves for a failed prepare as well as for a failed row.
  if (!stmt) return std::unexpected(fmt::format(fmt::runtime(row_error), stmt.error().text()));
  for (const T& record : chunk) {
    // The first failing record ends the chunk before the commit, so its earlier records are not
    // committed either.
    auto done = execute_row(*stmt, params_of(record));
    if (!done) return std::unexpected(fmt::format(fmt::runtime(row_error), done.error().text()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(fmt::format("Erro ao commit: {}", committed.error().text()));
  }
  // Counts the records handed in, not the rows that are new: 40 records of which 10 were already
  // stored still give 40.
  return chunk.size();
}

// Shared path of `sync_photos` and `sync_videos`, which differ only in the statement, the failure
// text and the function that turns a record into its parameters.
template <typename T, typename ParamsOf>
std::expected<std::uint64_t, std::string> sync_records(
    const WriteOp& operation, std::string_view target_id, const std::vector<T>& records,
    std::string_view sql, std::string_view row_error, ParamsOf&& params_of) {
  // The pool is asked for before the list is checked, so even an empty list fails when there is no
  // pool; with one, it answers 0 and leaves the cache alone.
  auto pool = get_pool();
  if (!pool) return std::unexpected(pool.error());
  if (records.empty()) return 0;
  const std::string target(target_id);
  // The last callback ignores its count and invalidates regardless, since a replaced record may
  // differ from the one before it even when no name is new.
  return write_in_chunks<T>(
      operation, std::span<const T>(records),
      [&](std::span<const T> chunk) {
        // `params_of` is passed on by name and not forwarded, because later chunks need it again
        // and a forwarded callable could be moved from.
        return write_records<T>(**pool, sql, row_error, chunk, params_of);
      },
      [&](std::uint64_t) { target_midias_cache::invalidate(target); });
}

// (page - 1) * per_page; none when it does not fit in 64 bits.
std::optional<std::int64_t> page_offset(std::int64_t page, std::int64_t per_page) {
  // Pages count from 1: page 3 with 50 per page gives 100, page 1 gives 0. Page 0 gives -50, which
  // SQLite treats as offset 0, so it reads the same rows as page 1. Both steps are checked,
  // because signed overflow in plain arithmetic would be undefined behaviour.
  std::int64_t previous = 0;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(page, 1, &previous) ||
      __builtin_mul_overflow(previous, per_page, &offset)) {
    return std::nullopt;
  }
  return offset;
}

// One page of `sql`; `kind` is "photos" or "videos" in the failure texts.
template <typename T, typename Map>
std::expected<std::vector<T>, std::string> read_page(std::string_view sql, std::string_view kind,
                                                     std::string_view target_id,
                                                     std::optional<std::int64_t> folder_id,
                                                     std::int64_t page, std::int64_t per_page,
                                                     Map&& map) {
  // The connection comes before the offset check, so a failing checkout is reported even for a
  // page that lies past every row.
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // An offset beyond 64 bits is past every row.
  const auto offset = page_offset(page, per_page);
  if (!offset) return std::vector<T>{};
  // The root marker goes into the run and collect texts but not into the prepare text. The doubled
  // braces survive the first formatting as a plain `{}` for the error text: without a folder, the
  // photo query gets "Erro ao executar query photos page (root): {}".
  const std::string_view where = folder_id ? "" : " (root)";
  const ListTexts texts{fmt::format("Erro ao preparar query {} page: {{}}", kind),
                        fmt::format("Erro ao executar query {} page{}: {{}}", kind, where),
                        fmt::format("Erro ao coletar {} page{}: {{}}", kind, where)};
  // No folder is looked up as 0, the value the writes store for it. A NULL would match nothing,
  // since `folder_id = NULL` is not true for any row in SQL.
  return list_rows<T>(**conn, sql, {target_id, folder_id.value_or(0), per_page, *offset},
                      std::forward<Map>(map), texts);
}

}  // namespace

// ---- records ----

nlohmann::ordered_json CachedPhotoItem::to_json() const {
  // `ordered_json` keeps keys in the order of insertion, so the order of these assignments is the
  // order of the output.
  nlohmann::ordered_json o;
  o["id"] = id;
  o["nome"] = nome;
  o["mini_url"] = mini_url;
  o["med_url"] = med_url;
  o["arquivo_url"] = shared::nullable(arquivo_url);
  o["preco_cents"] = preco_cents;
  o["capa_album"] = capa_album;
  o["id_pasta"] = id_pasta;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

// `thumbnail_url` and `duracao` go through `nullable` because the page query may leave them empty;
// `arquivo_url` is a plain text here, unlike in the photo record.
nlohmann::ordered_json CachedVideoItem::to_json() const {
  nlohmann::ordered_json o;
  o["id"] = id;
  o["nome"] = nome;
  o["arquivo_url"] = arquivo_url;
  o["thumbnail_url"] = shared::nullable(thumbnail_url);
  o["preco_cents"] = preco_cents;
  o["duracao"] = shared::nullable(duracao);
  o["tamanho"] = tamanho;
  o["id_pasta"] = id_pasta;
  o["processing"] = processing;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

nlohmann::ordered_json TargetMidia::to_json() const {
  nlohmann::ordered_json o;
  o["target_id"] = target_id;
  o["file_name"] = file_name;
  o["file_size"] = shared::nullable(file_size);
  o["folder_id"] = folder_id;
  o["media_type"] = shared::nullable(media_type);
  o["synced_at"] = synced_at;
  return o;
}

// ---- writes ----

std::expected<std::uint64_t, std::string> sync_photos(const PoolHandle& pool,
                                                      std::string_view target_id,
                                                      std::vector<PhotoSync> photos) {
  // The call inside has no pool argument, so it picks the overload below and does not recurse. The
  // lambda captures by reference and moves the list out, which makes it good for a single run; a
  // second one would find the list moved from.
  return on_pool(pool, [&] { return sync_photos(target_id, std::move(photos)); });
}

std::expected<std::uint64_t, std::string> sync_videos(const PoolHandle& pool,
                                                      std::string_view target_id,
                                                      std::vector<VideoSync> videos) {
  return on_pool(pool, [&] { return sync_videos(target_id, std::move(videos)); });
}

std::expected<void, std::string> insert_target_midias_batch(const PoolHandle& pool,
                                                            std::string_view target_id,
                                                            std::vector<std::string> file_names,
                                                            std::optional<std::int64_t> folder_id) {
  return on_pool(pool, [&] {
    return insert_target_midias_batch(target_id, std::move(file_names), folder_id);
  });
}

std::expected<std::uint64_t, std::string> sync_photos(std::string_view target_id,
                                                      std::vector<PhotoSync> photos) {
  // Returns the number of records written. The file size and the media type are missing from the
  // values because the statement sets them itself, to NULL and 'photo'. A photo without `id_pasta`
  // goes to folder 0.
  return sync_records<PhotoSync>(kTargetMidiasSyncPhotos, target_id, photos, kSyncPhotoSql,
                                 "Erro ao inserir foto: {}", [&](const PhotoSync& p) -> Params {
                                   return {target_id,     p.nome,        p.id_pasta.value_or(0),
                                           p.id,          p.mini_url,    p.med_url,
                                           p.arquivo_url, p.preco_cents, p.capa_album,
                                           p.created_at,  p.updated_at};
                                 });
}

std::expected<std::uint64_t, std::string> sync_videos(std::string_view target_id,
                                                      std::vector<VideoSync> videos) {
  return sync_records<VideoSync>(
      kTargetMidiasSyncVideos, target_id, videos, kSyncVideoSql, "Erro ao inserir vídeo: {}",
      [&](const VideoSync& v) -> Params {
        // `tamanho` stands before the folder, and `processing` before `duracao`, as the statement
        // numbers them.
        return {target_id,    v.nome,        v.tamanho,       v.id_pasta.value_or(0),
                v.id,         v.arquivo_url, v.thumbnail_url, v.preco_cents,
                v.processing, v.duracao,     v.created_at,    v.updated_at};
      });
}

// Adds names without further data and reports success or failure only; the number of new rows
// serves just to decide on the cache invalidation. Names already stored are no failure.
std::expected<void, std::string> insert_target_midias_batch(std::string_view target_id,
                                                            std::vector<std::string> file_names,
                                                            std::optional<std::int64_t> folder_id) {
  struct NamedMedia {
    std::string name;
    std::optional<std::string_view> kind;
  };
  std::vector<NamedMedia> items;
  items.reserve(file_names.size());
  for (auto& name : file_names) {
    // The type has to be detected before the name is moved into the item. A name with no detected
    // type keeps an empty kind and is still inserted, but the page queries do not return it, as
    // they ask for 'photo' or 'video'.
    const auto kind = shared::detect_media_type(name);
    items.push_back({std::move(name), kind});
  }
  // An empty list succeeds here without needing a connection, unlike in the two syncs, which ask
  // for the pool first.
  if (items.empty()) return {};
  const std::int64_t folder = folder_id.value_or(0);
  const std::string target(target_id);

  auto written = write_in_chunks<NamedMedia>(
      kTargetMidiasInsertTargetMidiasBatch, std::span<const NamedMedia>(items),
      [&](std::span<const NamedMedia> chunk) -> std::expected<std::uint64_t, std::string> {
        auto conn = checkout_or_text_logged(kTarget, target_id);
        if (!conn) return std::unexpected(conn.error());
        auto tx = (*conn)->transaction();
        if (!tx) {
          telemetry::error(
              kTarget, "[Database] - deu erro ao iniciar transação",
              {{"target_id", target_id}, telemetry::error_field("error", tx.error().text())});
          return std::unexpected(fmt::format("Erro ao iniciar transação: {}", tx.error().text()));
        }
        // A failed prepare is not handled here. The loop turns it into a failure of the first
        // item, so it takes the same path of rollback, log entry and error text as a failed
        // insert.
        auto stmt = (*conn)->prepare(kInsertNameSql);
        std::uint64_t inserted = 0;
        for (const NamedMedia& item : chunk) {
          auto changed = stmt ? execute_row(*stmt, {target_id, item.name, folder, item.kind})
                              : std::expected<std::int64_t, SqlError>(std::unexpect, stmt.error());
          if (!changed) {
            // Rolled back before logging, so the log writers never wait on this transaction.
            (void)tx->rollback();
            telemetry::error(kTarget, "[Database] - deu erro ao inserir target_midia",
                             {{"file_name", std::string_view(item.name)},
                              {"target_id", target_id},
                              telemetry::error_field("error", changed.error().text())});
            return std::unexpected(
                fmt::format("Erro ao inserir target_midia: {}", changed.error().text()));
          }
          // A name skipped by IGNORE changes no row and is not counted: three names of which one
          // is already stored give 2, and a chunk of known names gives 0.
          if (*changed > 0) ++inserted;
        }
        if (auto committed = tx->commit(); !committed) {
          telemetry::error(kTarget, "[Database] - deu erro ao commitar insert em batch",
                           {{"target_id", target_id},
                            {"item_count", static_cast<std::uint64_t>(chunk.size())},
                            telemetry::error_field("error", committed.error().text())});
          return std::unexpected(fmt::format("Erro ao commit: {}", committed.error().text()));
        }
        return inserted;
      },
      [&](std::uint64_t inserted) {
        // A sync that found nothing new keeps the discovery's cached sets.
        if (inserted > 0) target_midias_cache::invalidate(target);
      });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// ---- reads ----

std::expected<std::vector<CachedPhotoItem>, std::string> get_cached_photos_page(
    std::string_view target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page) {
  return read_page<CachedPhotoItem>(kPhotosPageSql, "photos", target_id, folder_id, page, per_page,
                                    [](const Row& row) -> std::expected<CachedPhotoItem, SqlError> {
                                      CachedPhotoItem p;
                                      std::optional<std::int64_t> remote_id;
                                      std::int64_t capa = 0;
                                      // The indexes follow the select list of `kPhotosPageSql`, so
                                      // both must change together. Reads are chained and the error
                                      // is checked once afterwards, before a value is used.
                                      ColumnReader read(row);
                                      read(0, remote_id)(1, p.nome)(2, p.mini_url)(3, p.med_url)(
                                          4, p.arquivo_url)(5, p.preco_cents)(6, capa)(
                                          7, p.id_pasta)(8, p.created_at)(9, p.updated_at);
                                      if (read.error()) return std::unexpected(*read.error());
                                      // A row that was added by name alone has no remote id and is
                                      // reported with id 0, so an id of 0 does not identify a
                                      // photo.
                                      p.id = remote_id.value_or(0);
                                      p.capa_album = capa != 0;
                                      return p;
                                    });
}

std::expected<std::vector<CachedVideoItem>, std::string> get_cached_videos_page(
    std::string_view target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page) {
  return read_page<CachedVideoItem>(kVideosPageSql, "videos", target_id, folder_id, page, per_page,
                                    [](const Row& row) -> std::expected<CachedVideoItem, SqlError> {
                                      CachedVideoItem v;
                                      std::optional<std::int64_t> remote_id;
                                      std::int64_t processing = 0;
                                      // The indexes follow `kVideosPageSql`. As with photos, a
                                      // missing remote id becomes 0, and the stored flag is read
                                      // as an integer, with anything but 0 meaning true.
                                      ColumnReader read(row);
                                      read(0, remote_id)(1, v.nome)(2, v.arquivo_url)(
                                          3, v.thumbnail_url)(4, v.preco_cents)(5, v.duracao)(
                                          6, v.tamanho)(7, v.id_pasta)(8, processing)(
                                          9, v.created_at)(10, v.updated_at);
                                      if (read.error()) return std::unexpected(*read.error());
                                      v.id = remote_id.value_or(0);
                                      v.processing = processing != 0;
                                      return v;
                                    });
}

std::expected<bool, std::string> is_media_cache_expired(std::string_view target_id,
                                                        std::string_view media_type,
                                                        std::optional<std::int64_t> folder_id,
                                                        std::int64_t max_age_minutes) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  // `media_type` is compared as it stands with the stored column, so it has to be spelled the way
  // the syncs write it, 'photo' or 'video'. Another spelling matches no row and therefore answers
  // expired.
  auto expired = (*conn)->query_scalar<std::int64_t>(
      kExpiredSql, {target_id, media_type, folder_id.value_or(0), max_age_minutes});
  if (!expired) {
    return std::unexpected(fmt::format("Erro ao checar TTL ({}): {}", folder_id ? "folder" : "root",
                                       expired.error().text()));
  }
  return *expired != 0;
}

std::expected<std::optional<std::int64_t>, std::string> get_target_media_total_estimate(
    std::string_view target_id, std::string_view media_type,
    std::optional<std::int64_t> folder_id) {
  // Answers from totals kept elsewhere and does not count `target_midias` rows, so the result can
  // differ from what is cached. An empty optional means that there is no matching row, which is
  // not a failure.
  const FolderKindColumns columns = folder_kind_columns(media_type);
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(conn.error());
  const auto first_value = [](const Row& row) { return row.get<std::int64_t>(0); };
  // Tests whether a folder was given, not its value: an explicit 0 is looked up in
  // `target_folders`, while no folder at all leads to the target's overall total. This differs
  // from the page reads, where both mean the root.
  if (folder_id) {
    // Column names cannot be bound as parameters, so they are formatted into the text; the target
    // and the folder id remain bound values.
    const std::string sql =
        fmt::format("SELECT {} FROM target_folders WHERE target_id = ?1 AND {} = ?2 LIMIT 1",
                    columns.count, columns.remote_id);
    auto total = (*conn)->query_optional<std::int64_t>(sql, {target_id, *folder_id}, first_value);
    if (!total) {
      return std::unexpected(
          fmt::format("Erro ao buscar total por folder: {}", total.error().text()));
    }
    return *total;
  }
  // Reads the row that `sync_target_stats` writes. `expires_at` is not looked at, so figures older
  // than their five minutes still answer.
  const std::string sql = fmt::format("SELECT {} FROM target_metrics WHERE target_id = ?1 LIMIT 1",
                                      is_photo_kind(media_type) ? "total_fotos" : "total_videos");
  auto total = (*conn)->query_optional<std::int64_t>(sql, {target_id}, first_value);
  if (!total) {
    return std::unexpected(
        fmt::format("Erro ao buscar total raiz (metrics): {}", total.error().text()));
  }
  return *total;
}

std::expected<bool, std::string> has_cached_name(std::string_view target_id, std::int64_t folder_id,
                                                 std::string_view name, std::string_view stem) {
  auto conn = checkout_or_text_logged(kTarget, target_id);
  if (!conn) return std::unexpected(conn.error());
  // Either spelling is enough, so a file "a.jpg" with the stem "a" is found under both names. The
  // media type plays no part, and LIMIT 1 ends the search at the first hit. The folder is a plain
  // number here, so the caller passes 0 for the root.
  auto found = (*conn)->query_optional<std::int64_t>(
      "SELECT 1 FROM target_midias WHERE target_id = ?1 AND folder_id = ?2 "
      "AND file_name IN (?3, ?4) LIMIT 1",
      {target_id, folder_id, name, stem}, [](const Row& row) { return row.get<std::int64_t>(0); });
  if (!found) {
    telemetry::error(kTarget, "[Database] - deu erro ao verificar existência de arquivo",
                     {{"target_id", target_id},
                      {"file_name", name},
                      telemetry::error_field("error", found.error().text())});
    return fail("Erro ao verificar existência de arquivo: ", found.error().text());
  }
  // Failures have returned above, so an empty optional here means that no row matched.
  return found->has_value();
}

std::expected<std::vector<TargetMidia>, std::string> get_target_midias(std::string_view target_id) {
  // Hides the shared `fail` inside this function. It writes the log entry with the target and
  // builds the returned text from the same error, so each failure is both logged and reported.
  const auto fail = [&](std::string_view event, std::string_view form, const SqlError& error) {
    telemetry::error(kTarget, event,
                     {{"target_id", target_id}, telemetry::error_field("error", error.text())});
    return std::unexpected(fmt::format(fmt::runtime(form), error.text()));
  };
  auto conn = checkout_or_text_logged(kTarget, target_id);
  if (!conn) return std::unexpected(conn.error());
  auto rows = collect_rows<TargetMidia>(**conn, kTargetMidiasSql, {target_id},
                                        [](const Row& row) -> std::expected<TargetMidia, SqlError> {
                                          TargetMidia m;
                                          ColumnReader read(row);
                                          read(0, m.target_id)(1, m.file_name)(2, m.file_size)(
                                              3, m.folder_id)(4, m.media_type)(5, m.synced_at);
                                          if (read.error()) return std::unexpected(*read.error());
                                          return m;
                                        });
  if (!rows) {
    const ListError& e = rows.error();
    // The stage tells how far the listing got and selects the wording. `Collect` leaves the switch
    // for the return below it, which also gives the function a return on the path after the
    // switch.
    switch (e.stage) {
      case ListStage::Prepare:
        return fail("[Database] - deu erro ao preparar query", "Erro ao preparar query: {}",
                    e.error);
      case ListStage::Run:
        return fail("[Database] - deu erro ao executar query", "Erro ao executar query: {}",
                    e.error);
      case ListStage::Collect: break;
    }
    return fail("[Database] - deu erro ao coletar resultados", "Erro ao coletar resultados: {}",
                e.error);
  }
  // `*rows` is an lvalue, so without the move the whole vector would be copied into the result.
  return std::move(*rows);
}

}  // namespace tovrel::database::repositories
