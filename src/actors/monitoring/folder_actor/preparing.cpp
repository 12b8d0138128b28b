/*
 * Carries out one pass over the uploads waiting in preparing for a single target. The groups are
 * walked by depth and media type; process_folder_group finds or creates the remote folder of each,
 * and the resolved groups are collected. Their rows are released in one closing step, after the
 * last group, with the folder id found. A group that fails goes to record_failure, which counts an
 * attempt on its rows while the other groups carry on. The pass is tied to the database pool it
 * began on and ends quietly once that pool is replaced.
 */
#include "actors/monitoring/folder_actor/preparing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "actors/monitoring/folder_actor/remote_folders.hpp"
#include "database/connection.hpp"
#include "database/repositories/folder_batch.hpp"
#include "modules/targets/cleanup.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::folder_actor {
namespace {

namespace repo = database::repositories;
namespace prep = database::repositories::preparing_uploads;
using prep::PreparingGroup;
using telemetry::Field;
using telemetry::Level;

constexpr std::string_view kTarget = "app::actors::monitoring::folder_actor";

std::vector<Field> group_fields(const PreparingGroup& g) {
  return {{"target_id", g.target_id},
          {"folder_name", g.folder_name},
          {"media_type", g.media_type},
          {"file_count", g.file_count}};
}

// Takes base by value, so a fresh group_fields result can be extended without touching the
// caller's data.
std::vector<Field> with(std::vector<Field> base, std::initializer_list<Field> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

using shared::contains;

// Counts one failed attempt on the group's rows, slice by slice, and says what became of them.
void record_failure(const PreparingGroup& group, const std::string& error,
                    const PreparingOptions& options) {
  // Decided once from the error text and applied to each slice, so the rows of one group are not
  // treated differently.
  const bool retryable = !shared::is_non_retryable_error(error);
  std::uint64_t failed = 0;
  std::int64_t attempt = 0;
  const std::span<const std::string> ids(group.upload_ids);
  // The ids go out in slices to keep each statement within kIdsPerStatement. If that were 100, 250
  // ids would go as 100, 100 and 50; the min keeps the last slice from reaching past the end.
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
    auto slice = ids.subspan(at, std::min(kIdsPerStatement, ids.size() - at));
    auto recorded = prep::record_folder_group_failure(slice, error, retryable, kMaxGroupAttempts,
                                                      options.sleep);
    if (!recorded) {
      // Slices recorded before this one keep their new attempt, and the later ones are not tried.
      // Both errors are logged, since the one that made the group fail would otherwise be lost.
      folder_log(Level::Error, "folder_group_retry_state_update_failed",
                 with(group_fields(group), {telemetry::error_field("error", recorded.error()),
                                            telemetry::error_field("original_error", error)}));
      return;
    }
    failed += recorded->rows_failed;
    // Rows of one group may have different attempt counts, so the highest is reported: slices at 1
    // and 2 are logged as 2.
    attempt = std::max(attempt, recorded->attempt);
  }
  // A single row that reached the failed state is enough to log the group as failed; with none, it
  // is logged as a retry.
  if (failed > 0) {
    folder_log(Level::Error, "folder_group_processing_failed",
               with(group_fields(group), {{"failed_count", failed},
                                          {"attempts", attempt},
                                          telemetry::error_field("error", error)}));
  } else {
    folder_log(Level::Warn, "folder_group_processing_retry",
               with(group_fields(group), {{"attempt", attempt},
                                          {"max_attempts", kMaxGroupAttempts},
                                          telemetry::error_field("error", error)}));
  }
}

// A resolved group held back until the closing update. The folder id is empty for files at the
// root, and the ids are copies.
struct Resolved {
  std::vector<std::string> upload_ids;
  std::optional<std::int64_t> folder_id;
};

// The media type is part of the key, so one folder name can have separate ids for photos and
// videos. An error means the lookup failed; an empty value means no folder is known.
std::expected<std::optional<std::int64_t>, std::string> cached_folder(const PreparingGroup& g) {
  return repo::get_folder_id_for_path(g.target_id, g.folder_name, g.media_type);
}

}  // namespace

void folder_log(Level level, std::string_view message, std::vector<Field> fields) {
  fields.insert(fields.begin(), Field("target", kFolderTargetField));
  telemetry::log(level, kTarget, message, std::move(fields));
}

// Recognises the state by the wording of the error, so the texts raised for a closed database must
// keep one of these phrases. Otherwise the pass would count such errors as failed attempts of the
// group.
bool reports_missing_database(std::string_view error) {
  return contains(error, "Database não inicializado") || contains(error, "Faça login primeiro") ||
         contains(error, "not initialized");
}

// Returns the folder id for the group, or an empty value for the root. An id returned by the
// creation call is just logged; the result comes from the final cache lookup, so creation must
// leave its folder in the cache.
std::expected<std::optional<std::int64_t>, std::string> process_folder_group(
    const PreparingGroup& group) {
  folder_log(Level::Debug, "[Folder] Processando grupo de pasta", group_fields(group));
  // Set as soon as creation is tried, even if it fails, and used just to hold back the trace line
  // about an existing folder.
  bool created_now = false;
  if (!group.folder_name.empty()) {
    auto cached = cached_folder(group);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (!*cached) {
      created_now = true;
      folder_log(Level::Info, "[Folder] Criando pasta na API", group_fields(group));
      // Three outcomes are told apart below: an id, success without an id, and an error.
      auto created = create_folder_hierarchical_for_media_type(group.target_id, group.target_type,
                                                               group.folder_name, group.media_type);
      if (created && *created) {
        folder_log(Level::Info, "[Folder] Pasta criada com sucesso",
                   {{"target_id", group.target_id},
                    {"folder_name", group.folder_name},
                    {"media_type", group.media_type},
                    {"remote_id", **created}});
      } else if (created) {
        folder_log(Level::Debug, "[Folder] Pasta raiz ou já existente",
                   {{"target_id", group.target_id}, {"folder_name", group.folder_name}});
      } else {
        // A creation error is not final, because another process may have made the folder
        // meanwhile. The cache is asked again, and the group fails only if the folder is still
        // absent.
        auto again = cached_folder(group);
        if (!again) return std::unexpected(std::move(again.error()));
        if (!*again) return std::unexpected("Erro ao criar pasta: " + created.error());
        folder_log(Level::Info,
                   "[Folder] Erro ao criar pasta, mas pasta já existe no cache (criada por outro "
                   "processo)",
                   {{"target_id", group.target_id},
                    {"folder_name", group.folder_name},
                    {"media_type", group.media_type},
                    telemetry::error_field("error", created.error())});
      }
    }
  }
  if (!created_now) {
    folder_log(Level::Trace, "[Folder] Pasta já existe no cache",
               {{"target_id", group.target_id},
                {"folder_name", group.folder_name},
                {"media_type", group.media_type}});
  }
  // The paths for a cached, a created and a concurrently created folder meet here, as does the
  // root, which skipped the block above.
  auto final_id = cached_folder(group);
  if (!final_id) return std::unexpected(std::move(final_id.error()));
  // A missing id is accepted for the root alone: an empty name returns an empty value, while a
  // name such as "a/b" gives an error.
  if (!*final_id && !group.folder_name.empty()) {
    return std::unexpected(fmt::format(
        "Pasta '{}' não encontrada no cache após tentativa de criação", group.folder_name));
  }
  return *final_id;
}

// Handles one target per call; others wait for a later one. Success is also returned when there is
// nothing to do, the database was switched or the target is gone. Failures of single groups are
// recorded or logged rather than returned.
std::expected<void, std::string> process_preparing_uploads(const PreparingOptions& options) {
  // The pass belongs to the database it began on: its folder map and rows are written there,
  // and once another database is published it ends, its rows left 'preparing' in their own.
  auto begun = database::get_pool();
  if (!begun) return std::unexpected(std::move(begun.error()));
  const database::PoolPass pass(*begun);
  // Logs the switch itself, so the callers just return.
  const auto switched = [&] {
    if (!pass.switched()) return false;
    folder_log(Level::Debug, "[Folder] Banco trocado; passada de preparing descartada");
    return true;
  };
  auto target = prep::get_target_with_preparing_uploads();
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return {};
  const std::string& target_id = **target;
  auto groups = prep::get_preparing_folders_for_target(target_id);
  if (!groups) return std::unexpected(std::move(groups.error()));
  if (groups->empty()) return {};
  folder_log(
      Level::Info, "[Folder] Processando grupos de pastas",
      {{"target_id", target_id}, {"groups_count", static_cast<std::uint64_t>(groups->size())}});

  // The map iterates in ascending depth, so a shallower folder such as "a" is handled before "a/b"
  // below it. It holds pointers into groups, which must not be changed while they are in use.
  std::map<std::int32_t, std::vector<const PreparingGroup*>> by_depth;
  for (const auto& g : *groups) by_depth[g.depth].push_back(&g);

  std::vector<Resolved> processed;
  std::int64_t total_files = 0;
  for (const auto& [depth, at_depth] : by_depth) {
    folder_log(Level::Debug, "[Folder] Processando profundidade",
               {{"target_id", target_id},
                {"depth", depth},
                {"folder_count", static_cast<std::uint64_t>(at_depth.size())}});
    // Within one depth, photo groups come before video groups. A group of another media type
    // matches neither and is left as it is.
    for (std::string_view kind : {"photo", "video"}) {
      std::vector<const PreparingGroup*> of_kind;
      for (const auto* g : at_depth) {
        if (g->media_type == kind) of_kind.push_back(g);
      }
      if (of_kind.empty()) continue;
      folder_log(Level::Info, "[Folder] Criando pastas em lote",
                 {{"target_id", target_id},
                  {"depth", depth},
                  {"media_type", kind},
                  {"count", static_cast<std::uint64_t>(of_kind.size())}});
      for (const auto* g : of_kind) {
        if (switched()) return {};
        auto folder = process_folder_group(*g);
        // Checked again because the database can change during the folder work. The result then
        // belongs to the old one and must neither be released nor counted as a failure in the new
        // one.
        if (switched()) return {};
        if (folder) {
          processed.push_back({g->upload_ids, *folder});
          total_files += g->file_count;
          std::vector<Field> done = {{"target_id", g->target_id},
                                     {"folder_name", g->folder_name},
                                     {"media_type", g->media_type}};
          if (*folder) done.emplace_back("folder_id", **folder);
          done.emplace_back("upload_count", static_cast<std::uint64_t>(g->upload_ids.size()));
          folder_log(Level::Debug, "[Folder] Grupo processado com sucesso", std::move(done));
          continue;
        }
        const std::string& error = folder.error();
        // A closed database says nothing about the folder, so no attempt is counted and the rows
        // stay for a later pass.
        if (reports_missing_database(error)) {
          folder_log(Level::Info, "[Folder] Banco não inicializado ao processar grupo de pasta",
                     with(group_fields(*g), {telemetry::error_field("error", error)}));
        } else if (contains(error, "TargetNotFound")) {
          folder_log(Level::Warn, "folder_group_target_removed",
                     with(group_fields(*g), {telemetry::error_field("error", error)}));
          // The watcher is stopped through the registry given in the options, or the global one
          // when none is given.
          modules::targets::cleanup::handle_target_not_found(
              target_id, fmt::format("Target {} removido durante criação de pasta", target_id),
              stop_watching_through(options.registry != nullptr ? *options.registry
                                                                : ACTOR_REGISTRY()));
          // Leaves the whole pass, as the remaining groups belong to the same target. Groups
          // resolved earlier are not released either, and success is returned because the removal
          // has been dealt with here.
          return {};
        } else {
          record_failure(*g, error, options);
        }
      }
    }
  }

  std::uint64_t total_updated = 0;
  // The last check before rows are released; processed holds folder ids of the database the pass
  // began on.
  if (switched()) return {};
  for (const auto& entry : processed) {
    const std::span<const std::string> ids(entry.upload_ids);
    for (std::size_t at = 0; at < ids.size(); at += kIdsPerStatement) {
      auto moved =
          prep::update_uploads_by_ids(ids.subspan(at, std::min(kIdsPerStatement, ids.size() - at)),
                                      entry.folder_id, options.sleep);
      // Ends the pass at the first failed slice. Slices updated before it are not undone here.
      if (!moved) return std::unexpected(std::move(moved.error()));
      total_updated += *moved;
    }
  }
  // The two totals have different sources: total_updated sums what the updates report, total_files
  // sums the file_count of the resolved groups, so they may differ.
  folder_log(Level::Info, "[Folder] Transicionou uploads processados para pending",
             {{"target_id", target_id},
              {"groups_processed", static_cast<std::uint64_t>(processed.size())},
              {"total_updated", total_updated},
              {"total_files", total_files}});
  if (total_files >= 1) {
    // Released rows raise no notification: the count is only logged.
    telemetry::debug(
        kTarget, fmt::format("[Notifications] - {} arquivos enfileirados em batch", total_files),
        {{"target_id", target_id}, {"count", total_files}});
  }
  return {};
}

}  // namespace tovrel::actors::monitoring::folder_actor
