/*
 * Turns a list of paths into upload rows for one target, one transaction per chunk, and returns
 * how many rows were added. The batch function checks the target, gives the collection step a
 * limited time and reads the files before it writes. persist_manual_upload_chunk then runs a fresh
 * Attempt over a chunk's items for each try. Duplicate notices and checksum requests are only
 * collected during a try and are dispatched after the commit, so a rolled-back try leaves none
 * behind. A bad file is skipped and counted, while an error that costs the transaction ends the
 * try.
 */
#include "actors/upload/manual.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "actors/upload/collection.hpp"
#include "actors/upload/manual_effects.hpp"
#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/repositories/queue/queue_db.hpp"
#include "database/repositories/targets.hpp"
#include "platform/fs.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/spawn.hpp"
#include "shared/time.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload {
namespace {

using database::Connection;
using database::repositories::queue::ManualUploadRow;
using database::repositories::queue::QueueDb;

// The name of its first home, which log filters know it by.
constexpr std::string_view kTarget = "app::modules::upload::queue::manual";

// 'done' is in the list, so a finished upload also blocks a new one. A row in a status outside the
// list does not, and the file can be added again. Keep the list equal to the one in kExistsByPath.
constexpr std::string_view kExistsByFile =
    "SELECT EXISTS(\n          SELECT 1 FROM uploads\n          WHERE file_id = ?1\n"
    "            AND target_id = ?2\n"
    "            AND status IN ('done', 'pending', 'preparing', 'uploading', 'retrying')\n"
    "          LIMIT 1\n        )";

// Catches a path that already has an upload row under another file id. The target is ?1 here but
// ?2 in the query above, so the parameter lists are not interchangeable.
constexpr std::string_view kExistsByPath =
    "SELECT EXISTS(\n          SELECT 1 FROM uploads\n          WHERE target_id = ?1\n"
    "          AND file_path = ?2\n"
    "          AND status IN ('done', 'pending', 'preparing', 'uploading', 'retrying')\n"
    "          LIMIT 1\n        )";

// The state of one try at a chunk. The retry callback builds a new one each time, so counts and
// effects of a failed try go away with it. The connection, the target id and the folder name are
// borrowed and must outlive it.
struct Attempt {
  Connection& conn;
  std::string_view target_id;
  std::optional<std::int64_t> folder_id;
  const std::optional<std::string>& folder_name;
  ManualChunkOutcome outcome{};

  // A failure the chunk cannot step over: the database is busy (the whole chunk runs again), or
  // it already rolled the transaction back, so later rows would land outside it.
  bool ends_attempt(const std::string& error) const {
    // When both tests are false the transaction is still usable, and the caller gives up just the
    // one file.
    return database::is_retryable_write_error(error) || !conn.in_transaction();
  }

  void duplicate(const ManualUploadItem& item) {
    // A negative size becomes 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    outcome.effects.duplicates.push_back(DuplicateNotification{
        .path = item.path,
        .file_name = item.file.file_name,
        .target_id = std::string(target_id),
        .file_size = static_cast<std::uint64_t>(std::max<std::int64_t>(item.file.file_size, 0))});
  }

  // True for a duplicate; none when the check failed and the next check should run.
  std::expected<std::optional<bool>, std::string> exists(std::string_view sql,
                                                         const database::Params& params,
                                                         std::string_view failure_prefix,
                                                         std::string_view warning,
                                                         const ManualUploadItem& item) {
    // There are three outcomes besides the fatal error: true, false and none. None keeps "could
    // not tell" apart from "not there", though persist goes on after either.
    auto found = conn.query_scalar<std::int64_t>(sql, params);
    if (found) return std::optional<bool>(*found != 0);
    // The prefix is added first, so ends_attempt judges the same text that the caller would
    // receive.
    const std::string error = std::string(failure_prefix) + found.error().text();
    if (ends_attempt(error)) return std::unexpected(error);
    telemetry::warn(kTarget, warning,
                    {{"path", item.path}, telemetry::error_field("error", error)});
    return std::optional<bool>{};
  }

  std::expected<void, std::string> persist(const ManualUploadItem& item) {
    // The files row comes first because its id feeds the first duplicate test, the upload row and
    // the checksum message. An error returned from persist ends the whole try; a skipped or
    // duplicate file counts as handled and returns normally.
    auto file_id = database::repositories::file_discovery::insert_or_update_file(conn, item.file);
    if (!file_id) {
      if (ends_attempt(file_id.error())) return std::unexpected(file_id.error());
      telemetry::error(kTarget, "Erro ao inserir em files, ignorando arquivo",
                       {{"path", item.path}, telemetry::error_field("error", file_id.error())});
      ++outcome.error_count;
      return {};
    }

    auto by_file =
        exists(kExistsByFile, {*file_id, target_id}, "Erro ao verificar upload existente: ",
               "Erro ao verificar upload existente por file_id, continuando com outras "
               "verificações",
               item);
    if (!by_file) return std::unexpected(std::move(by_file.error()));
    // The comparison is with an optional, so both false and none fall through to the check by
    // path.
    if (*by_file == true) {
      telemetry::debug(kTarget, "Upload já existe para este file_id e target, ignorando",
                       {{"path", item.path}, {"file_id", *file_id}});
      // The files row written above stays in the transaction, although no upload row follows it.
      duplicate(item);
      return {};
    }

    // Both checks run on the transaction's own connection, so they also see the rows that earlier
    // items of this chunk inserted.
    auto by_path = exists(kExistsByPath, {target_id, item.file.full_path},
                          "Erro ao verificar duplicidade por path: ",
                          "Erro ao verificar duplicidade por path, continuando", item);
    if (!by_path) return std::unexpected(std::move(by_path.error()));
    if (*by_path == true) {
      telemetry::debug(kTarget, "Upload já existe para este file_path e target, ignorando",
                       {{"path", item.path}});
      duplicate(item);
      return {};
    }

    // The id is made here rather than read back after the insert, so the checksum message below
    // can name the row.
    const ManualUploadRow row{.id = shared::new_uuid_v4(),
                              .target_id = std::string(target_id),
                              .file_id = *file_id,
                              .folder_id = folder_id,
                              .folder_name = folder_name,
                              .file_name = item.file.file_name,
                              .file_path = item.file.full_path,
                              .file_size = item.file.file_size,
                              .file_mime = item.file.file_mime,
                              .file_extension = item.file.file_extension,
                              .media_type = item.file.media_type,
                              .checksum = item.file.checksum,
                              .discovered_at = shared::now_rfc3339(),
                              .file_ctime_ns = item.file.file_ctime_ns};
    if (auto inserted = QueueDb::add_manual_item(conn, row); !inserted) {
      if (ends_attempt(inserted.error())) return std::unexpected(inserted.error());
      telemetry::error(kTarget, "Erro ao inserir em uploads, ignorando arquivo",
                       {{"path", item.path}, telemetry::error_field("error", inserted.error())});
      ++outcome.error_count;
      return {};
    }
    ++outcome.success_count;
    // Only collected, not sent. Before the commit the message would name a row that others may not
    // see yet, or that a rollback removes.
    outcome.effects.checksum_messages.push_back(
        actors::monitoring::ChecksumMessage{.target_id = std::string(target_id),
                                            .file_path = item.file.full_path,
                                            .monitoring_root = std::nullopt,
                                            .upload_id = row.id,
                                            .file_id = *file_id});
    return {};
  }
};

using CollectionResult = std::expected<std::string, std::string>;

// Runs the collection step on a task of its own and waits for it until the deadline; past it
// the step is told to stop and the batch goes on without it.
void ensure_collection_within_deadline(const ManualBatchDeps& deps, const std::string& target_id,
                                       const std::string& target_type) {
  auto ensure = deps.ensure_collection;
  // An empty function in deps selects the real collection step; a caller can put in its own.
  if (!ensure) {
    ensure = [](const std::string& id, const std::string& type, std::stop_token stop) {
      return ensure_collection_id(id, type, std::move(stop));
    };
  }
  std::stop_source stop;
  auto [sender, result] = runtime::oneshot<CollectionResult>();
  auto answer = std::make_shared<runtime::OneShotSender<CollectionResult>>(std::move(sender));
  // The closure owns copies of the ids, the function and the token, because after a timeout the
  // task can go on when this function has returned.
  runtime::spawn("manual-collect",
                 [ensure = std::move(ensure), target_id, target_type, token = stop.get_token(),
                  answer] { answer->send(ensure(target_id, target_type, token)); });
  auto collection = result.recv_for(deps.collection_deadline);
  if (collection) {
    // The outer result says whether an answer came in time, the inner one whether the step worked.
    // An inner error is only logged.
    if (!*collection) {
      telemetry::warn(kTarget, "Erro ao garantir collection_id, continuando mesmo assim",
                      {{"target_id", target_id},
                       {"target_type", target_type},
                       telemetry::error_field("error", collection->error())});
    }
    return;
  }
  if (collection.error() == runtime::RecvError::Dropped) {
    telemetry::warn(kTarget, "Erro ao garantir collection_id, continuando mesmo assim",
                    {{"target_id", target_id},
                     {"target_type", target_type},
                     telemetry::error_field("error", "a tarefa terminou sem resposta")});
    return;
  }
  {
    // The task is not waited for. Its token shares the stop state, so the request still reaches it
    // after the local stop source is gone.
    stop.request_stop();
    // The cast to seconds drops the fraction, so a deadline of 1500 ms is logged as 1.
    telemetry::warn(
        kTarget, "Timeout ao garantir collection_id, continuando mesmo assim",
        {{"target_id", target_id},
         {"target_type", target_type},
         {"timeout_secs",
          std::chrono::duration_cast<std::chrono::seconds>(deps.collection_deadline).count()}});
  }
}

}  // namespace

std::expected<std::uint64_t, shared::AppError> add_manual_upload_items_batch(
    const std::vector<std::string>& paths, const std::string& target_id,
    std::optional<std::int64_t> folder_id, const std::optional<std::string>& folder_name,
    const ManualBatchDeps& deps) {
  telemetry::info(kTarget, "Adicionando uploads manuais em BATCH (processamento backend)",
                  {{"total_files", paths.size()}, {"target_id", target_id}});

  // Two failures are told apart: a lookup that went wrong is a database error, while a target
  // without a row is a validation error. Both return before a file is read.
  auto target = database::repositories::get_target_info(target_id);
  if (!target) {
    return std::unexpected(
        shared::AppError::database("Erro ao buscar info do target: " + target.error()));
  }
  if (!*target) {
    return std::unexpected(
        shared::AppError::validation(fmt::format("Target {} não encontrado", target_id)));
  }
  // This runs once per batch and can hold the caller up to the deadline. It returns nothing, so
  // the steps below must not count on a stored collection id.
  ensure_collection_within_deadline(deps, target_id, (*target)->type);

  std::vector<ManualUploadItem> prepared;
  prepared.reserve(paths.size());
  std::uint64_t error_count = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // One spelling per file, so "d/../d/a.jpg" meets the row of "d/a.jpg" in the duplicate test.
    const std::string path = platform::lexically_normal(paths[i]);
    // System calls that take C strings end at the first NUL, so such a path could name a different
    // file. It is refused before from_path touches the disk.
    auto file = platform::holds_nul(path)
                    ? std::expected<database::repositories::DiscoveredFile, std::string>(
                          std::unexpected("Caminho inválido: contém um caractere nulo"))
                    : database::repositories::DiscoveredFile::from_path(path);
    if (!file) {
      // The log shows the path as the caller gave it, not the normalised spelling.
      telemetry::warn(kTarget, "Arquivo inválido, ignorando",
                      {{"path", paths[i]}, telemetry::error_field("error", file.error())});
      ++error_count;
      continue;
    }
    // i counts paths, not prepared files: 120 paths give lines at 50 and 100. An invalid path at
    // such a position has already left the loop turn, so its line is missing.
    if ((i + 1) % 50 == 0) {
      telemetry::debug(kTarget, "Preparando arquivos (validação + metadata)...",
                       {{"progress", i + 1}, {"total", paths.size()}});
    }
    prepared.push_back(ManualUploadItem{.path = path, .file = std::move(*file)});
  }
  // A list without a single valid file is a success with 0 rows, and the pool is not asked for.
  if (prepared.empty()) return 0u;

  auto pool = database::get_pool();
  if (!pool) return std::unexpected(shared::AppError::internal(pool.error()));

  // A null registry pointer in deps means the process-wide registry.
  const actors::RegistryCell& registry = deps.registry ? *deps.registry : actors::ACTOR_REGISTRY();
  std::uint64_t success_count = 0;
  ManualPostCommitEffects effects;
  const std::span<const ManualUploadItem> all(prepared);
  // If the chunk size were 100, 250 files would go as 100, 100 and 50; min trims the last one.
  for (std::size_t start = 0; start < all.size(); start += kManualChunkSize) {
    const auto chunk = all.subspan(start, std::min(kManualChunkSize, all.size() - start));
    auto outcome =
        persist_manual_upload_chunk(*pool, chunk, target_id, folder_id, folder_name, deps.sleep);
    // Only the failing chunk is lost. Earlier ones stay committed, but the caller gets the error
    // without their count.
    if (!outcome) {
      // What the committed chunks queued is still told and checksummed.
      dispatch_manual_side_effects(std::move(effects), registry);
      return std::unexpected(shared::AppError::database(std::move(outcome.error())));
    }
    // Signalled after the chunk's commit and before the next chunk starts, so waiting work need
    // not sit through the whole batch.
    database::signal_pending_rows(outcome->success_count);
    success_count += outcome->success_count;
    error_count += outcome->error_count;
    auto& found = outcome->effects;
    effects.duplicates.insert(effects.duplicates.end(),
                              std::make_move_iterator(found.duplicates.begin()),
                              std::make_move_iterator(found.duplicates.end()));
    effects.checksum_messages.insert(effects.checksum_messages.end(),
                                     std::make_move_iterator(found.checksum_messages.begin()),
                                     std::make_move_iterator(found.checksum_messages.end()));
  }
  dispatch_manual_side_effects(std::move(effects), registry);

  // Duplicates are in neither count. Of 10 paths with 1 invalid, 2 duplicates and 7 new rows,
  // error_count is 1, total is 10 and the call returns 7.
  telemetry::info(
      kTarget, "Batch upload manual concluído",
      {{"success_count", success_count}, {"error_count", error_count}, {"total", paths.size()}});
  return success_count;
}

std::expected<ManualChunkOutcome, std::string> persist_manual_upload_chunk(
    const database::PoolHandle& pool, std::span<const ManualUploadItem> items,
    std::string_view target_id, std::optional<std::int64_t> folder_id,
    const std::optional<std::string>& folder_name, const runtime::SleepFn& sleep) {
  // The callback can run more than once, so whatever it changes has to be created inside it; the
  // captured arguments are only read.
  return database::with_write_retry_config(
      database::kManualUploadPersistChunk,
      [&]() -> std::expected<ManualChunkOutcome, std::string> {
        auto conn = pool->get();
        if (!conn) return std::unexpected("Erro ao obter conexão: " + conn.error());
        // tx is declared after conn and is therefore destroyed first, so on an early return the
        // uncommitted transaction ends before the connection is given up.
        auto tx = (*conn)->transaction();
        if (!tx) return std::unexpected("Erro ao iniciar transação: " + tx.error().text());
        Attempt attempt{.conn = **conn,
                        .target_id = target_id,
                        .folder_id = folder_id,
                        .folder_name = folder_name};
        for (const ManualUploadItem& item : items) {
          // An error here abandons the whole chunk, including the items already handled in this
          // try.
          if (auto done = attempt.persist(item); !done) return std::unexpected(done.error());
        }
        if (auto committed = tx->commit(); !committed) {
          return std::unexpected("Erro ao commitar transação: " + committed.error().text());
        }
        // The outcome leaves the callback only after a successful commit, so its counts and
        // effects describe rows that exist.
        return std::move(attempt.outcome);
      },
      sleep);
}

}  // namespace tovrel::actors::upload
