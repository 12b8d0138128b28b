/*
 * Serves sync requests from a channel on one thread, so two targets are never synced at the same
 * time through one actor. For each request it reads the photo and video folder trees, merges them
 * into one list by path, saves that list, and then hands the stored folder ids to the media step.
 * The whole pass is tied to the database it started on, and a switch detected between steps ends
 * it with the abandoned text. Failures come back as strings, which decide the log level and are
 * passed to the error reaction before a waiting requester is answered.
 */
#include "actors/monitoring/sync_actor/actor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

#include "actors/monitoring/sync_errors.hpp"
#include "database/connection.hpp"
#include "database/repositories/target_midias.hpp"
#include "http/folders/read.hpp"
#include "runtime/clock.hpp"
#include "runtime/join.hpp"
#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::sync_actor {
namespace {

using database::repositories::RemoteFolderEntry;
using http::folders::FolderPath;

constexpr std::string_view kTarget = "monitoring.sync";

telemetry::Field tag() { return {"target", kTarget}; }

// The view points into `folder`, so it must not outlive it; callers that keep the key copy it into
// a string. A folder with an empty path and the name "Viagem" gets the key "Viagem".
std::string_view folder_key(const FolderPath& folder) {
  return folder.path.empty() ? std::string_view(folder.name) : std::string_view(folder.path);
}

// Measured on the steady clock, so a change of the system time during a sync cannot distort the
// duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return runtime::whole_ms(std::chrono::steady_clock::now() - started);
}

// The error text alone picks the level: causes that is_warning_error accepts are logged as
// warnings, everything else as errors. The target type is added only for detached requests.
void log_failure(bool detached, const std::string& target_id, const std::string& target_type,
                 const std::string& error) {
  const bool warning = shared::is_warning_error(error);
  std::vector<telemetry::Field> fields{tag(), {"target_id", target_id}};
  if (detached) fields.emplace_back("target_type", target_type);
  fields.push_back(telemetry::error_field("error", error));
  if (warning) {
    telemetry::log(telemetry::Level::Warn, kTarget,
                   detached ? "[SyncActor] - sync (fire-and-forget) falhou por causa transitória"
                            : "[SyncActor] - sync falhou por causa transitória (rede/API)",
                   std::move(fields));
  } else {
    telemetry::log(telemetry::Level::Error, kTarget, "[SyncActor] - deu erro na sync",
                   std::move(fields));
  }
}

}  // namespace

bool is_album_target(std::string_view target_type) {
  const std::string lowered = shared::to_lower_ascii(target_type);
  return lowered == "album" || lowered == "albun";
}

// `index` maps each key to a position in `entries`, not to a reference, because the vector may
// reallocate as it grows. Photos A (id 1) with videos A (id 9) and B (id 5) give two entries: A
// holding ids 1 and 9, and B holding only the video id 5. Entries keep the order in which their
// keys first appeared.
std::vector<RemoteFolderEntry> merge_folder_trees(std::string_view target_id,
                                                  const std::vector<FolderPath>& photos,
                                                  const std::vector<FolderPath>& videos) {
  std::vector<RemoteFolderEntry> entries;
  std::unordered_map<std::string, std::size_t> index;
  // False (with a WARN) for a folder that has no usable key.
  const auto keyed = [&](const FolderPath& folder, std::string_view kind) {
    // Trimming serves this test only: a key of nothing but spaces is refused, while a usable key
    // is stored with its spaces intact.
    if (!shared::trim_whitespace(folder_key(folder)).empty()) return true;
    telemetry::warn(kTarget, "[SyncActor] - pasta remota sem caminho nem nome ignorada",
                    {tag(),
                     {"target_id", target_id},
                     {"media_type", kind},
                     {"folder_id", telemetry::DebugValue{shared::debug_option(folder.id)}}});
    return false;
  };
  for (const auto& folder : photos) {
    if (!keyed(folder, "photo")) continue;
    RemoteFolderEntry entry{std::string(folder_key(folder)),
                            folder.id,
                            std::nullopt,
                            folder.name,
                            folder.parent_id,
                            std::nullopt};
    // The size is read before the push, so it is the position the new entry will take. The map
    // copies the key, which leaves the entry whole for the move below.
    const auto [at, added] = index.try_emplace(entry.key, entries.size());
    if (added) {
      entries.push_back(std::move(entry));
    } else {
      // A repeated photo key keeps its first position but takes all values of the later folder.
      // Replacing the whole entry loses no video data, because videos are merged only after this
      // loop has ended.
      entries[at->second] = std::move(entry);
    }
  }
  for (const auto& folder : videos) {
    if (!keyed(folder, "video")) continue;
    const std::string key(folder_key(folder));
    if (const auto at = index.find(key); at != index.end()) {
      // Only the video fields change, so the name from the photo tree stays. If two video folders
      // share a key, the later one's id and parent win.
      entries[at->second].video_id = folder.id;
      entries[at->second].video_parent_id = folder.parent_id;
      continue;
    }
    index.emplace(key, entries.size());
    entries.push_back({key, std::nullopt, folder.id, folder.name, std::nullopt, folder.parent_id});
  }
  return entries;
}

SyncActor::SyncActor(std::shared_ptr<platform::AppHandle> app, Sender<SyncMessage> channel,
                     SyncActorSettings settings, SyncActorDeps deps)
    : app_(std::move(app)),
      channel_(std::move(channel)),
      settings_(std::move(settings)),
      deps_(std::move(deps)) {
  // Empty hooks are filled in here, so the rest of the class can call them without testing them
  // first.
  if (!deps_.wait_for_database) {
    deps_.wait_for_database = [] { database::wait_for_database_initialized(); };
  }
  if (!deps_.on_sync_error) {
    deps_.on_sync_error = [](const std::string& target_id, const std::string& error) {
      handle_sync_error(target_id, error);
    };
  }
}

void SyncActor::run() {
  telemetry::debug(kTarget, "[SyncActor] Aguardando banco de dados ser inicializado...", {tag()});
  deps_.wait_for_database();
  // An empty receive is the only normal way out of this loop.
  while (auto message = channel_->recv()) {
    // One request that throws must not end the actor: later requests would wait unanswered.
    // Its reply is dropped on the way out, so its requester learns at once.
    try {
      handle(std::move(*message));
    } catch (const std::exception& e) {
      telemetry::error(kTarget, "[SyncActor] - deu erro na sync",
                       {tag(), telemetry::error_field("error", e.what())});
    }
  }
  channel_->close();
}

// Runs the sync on the calling thread and returns when it has ended, so the next message waits
// until then. An abandoned sync counts as unsuccessful but is neither logged as a failure nor
// passed to the error reaction.
void SyncActor::handle(SyncMessage message) {
  if (auto* start = std::get_if<StartSync>(&message)) {
    auto synced =
        sync_target_with_stats(start->target_id, start->target_type, start->verify_in_server);
    SyncResult result{.target_id = start->target_id};
    if (synced) {
      telemetry::info(kTarget, "[SyncActor] - sync concluída com sucesso",
                      {tag(),
                       {"target_id", start->target_id},
                       {"folders", synced->folders},
                       {"midias", synced->midias}});
      result.success = true;
      result.folders_synced = synced->folders;
      result.midias_synced = synced->midias;
    } else if (synced.error() == kSyncAbandonedText) {
      // Nothing to react to in the database now open: the target may not even be there.
      result.error = synced.error();
    } else {
      log_failure(false, start->target_id, start->target_type, synced.error());
      // The reaction runs before the reply is sent, so a requester that gets this error knows that
      // the hook has already returned. If the hook throws, no reply is sent and run() logs the
      // exception.
      deps_.on_sync_error(start->target_id, synced.error());
      result.error = synced.error();
    }
    // The reply is optional. A failed send is only logged, since the sync's work is already done
    // and does not depend on anyone reading the result.
    if (start->reply && !start->reply->send(std::move(result))) {
      telemetry::warn(kTarget,
                      "[SyncActor] - callback channel fechado (coordenador pode ter sido dropado)",
                      {tag(), {"target_id", start->target_id}});
    }
  } else if (auto* detached = std::get_if<StartSyncDetached>(&message)) {
    auto synced = sync_target_with_stats(detached->target_id, detached->target_type,
                                         detached->verify_in_server);
    // Nobody waits for a detached sync, so the log and the error reaction are the only places
    // where its failure shows.
    if (!synced && synced.error() != kSyncAbandonedText) {
      log_failure(true, detached->target_id, detached->target_type, synced.error());
      deps_.on_sync_error(detached->target_id, synced.error());
    }
  } else if (auto* completed = std::get_if<SyncCompleted>(&message)) {
    telemetry::debug(kTarget, "[Sync] Sincronização concluída",
                     {tag(), {"target_id", completed->target_id}});
  }
}

// Decides from the local database alone whether the media step is too large to run; a returned
// number means skip it, and the caller puts that number in its progress text.
std::optional<std::int64_t> SyncActor::local_remote_dedup_skip_photo_total(
    const std::string& target_id, const std::string& target_type) {
  if (!is_album_target(target_type)) return std::nullopt;
  auto total =
      database::repositories::get_target_media_total_estimate(target_id, "photo", std::nullopt);
  // An unreadable total is treated like a small album: the remote listing goes ahead and the sync
  // does not fail.
  if (!total) {
    telemetry::warn(
        kTarget,
        "[SyncActor] - nao foi possivel ler total de fotos local; mantendo deduplicacao remota",
        {tag(), {"target_id", target_id}, telemetry::error_field("error", total.error())});
    return std::nullopt;
  }
  // An absent total counts as 0 photos, which keeps the remote listing on.
  const std::int64_t photos = total->value_or(0);
  // The limit itself is still listed: 1000 photos go on to the media step, 1001 skip it.
  if (photos > kLargeAlbumPhotos) {
    telemetry::warn(kTarget,
                    "[SyncActor] - album grande; sync remoto de midias pulado, cache local "
                    "preservado",
                    {tag(),
                     {"target_id", target_id},
                     {"total_photos", photos},
                     {"threshold", kLargeAlbumPhotos}});
    return photos;
  }
  telemetry::debug(kTarget, "[SyncActor] - album abaixo do limite; mantendo deduplicacao remota",
                   {tag(),
                    {"target_id", target_id},
                    {"total_photos", photos},
                    {"threshold", kLargeAlbumPhotos}});
  return std::nullopt;
}

// Runs one pass in a fixed order: both trees, folder save, the two reasons to skip media, then the
// media step. Folders must be saved first because the media step takes its ids from the stored
// rows. An error returned after the save does not undo it, so saved folders can remain although
// the caller sees a failure.
std::expected<SyncStats, std::string> SyncActor::sync_target_with_stats(
    const std::string& target_id, const std::string& target_type, bool verify_in_server) {
  const auto started = std::chrono::steady_clock::now();
  // The pass belongs to the database it began on: its writes go there, and it ends once
  // another database is published.
  auto begun = database::get_pool();
  if (!begun) return std::unexpected(std::move(begun.error()));
  const database::PoolPass pass(*begun);
  // Asked after each long remote stage and before the next database work, so that a pass whose
  // database was replaced stops early. It only reports the switch; each caller has to return the
  // abandoned text itself.
  const auto switched = [&] {
    if (!pass.switched()) return false;
    telemetry::debug(kTarget, "[SyncActor] - banco trocado; sync descartada",
                     {tag(), {"target_id", target_id}});
    return true;
  };
  telemetry::info(kTarget, "[SyncActor] - sincronizando target",
                  {tag(), {"target_id", target_id}, {"target_type", target_type}});

  // Both trees are read to their end; the photo tree's failure is the one reported.
  auto [photos, videos] = runtime::join_both(
      "sync-video-tree",
      [&] { return http::folders::get_photo_folders_recursive(target_id, target_type); },
      [target_id, target_type] {
        return http::folders::get_video_folders_recursive(target_id, target_type);
      });
  // Both trees must have succeeded before anything is saved, so a failed listing is never stored
  // as if the target had no folders of that kind.
  if (!photos) return std::unexpected(std::move(photos.error()));
  if (!videos) return std::unexpected(std::move(videos.error()));
  telemetry::debug(kTarget, "[Sync] Pastas encontradas (foto+vídeo em paralelo)",
                   {tag(),
                    {"target_id", target_id},
                    {"photo_folders_count", photos->size()},
                    {"video_folders_count", videos->size()}});

  if (switched()) return std::unexpected(std::string(kSyncAbandonedText));
  const auto entries = merge_folder_trees(target_id, *photos, *videos);
  std::uint64_t saved = 0;
  // With no usable folder in either tree the save is not called at all, and the count stays 0.
  if (!entries.empty()) {
    auto written = database::repositories::save_folders_from_api(
        target_id, std::span<const RemoteFolderEntry>(entries));
    if (!written) return std::unexpected(std::move(written.error()));
    saved = *written;
  }
  telemetry::debug(kTarget, fmt::format("[SyncActor] - {} pastas salvas no cache", saved),
                   {tag(), {"target_id", target_id}, {"saved_count", saved}});

  const auto syncing = phase_word(MonitoringPhase::Syncing);
  // The media step left out: the folders count, no media.
  const auto skipped = [&](const std::string& progress, const std::string& summary) {
    emit_monitoring_progress(app_, target_id, syncing, progress, 0, 0, 0);
    telemetry::info(kTarget, summary,
                    {tag(),
                     {"target_id", target_id},
                     {"folders_synced", saved},
                     {"midias_synced", std::uint64_t{0}},
                     {"duration_ms", elapsed_ms(started)}});
    return SyncStats{saved, 0};
  };
  // Tested before the album size, so a caller that did not ask for verification costs no query for
  // the photo total.
  if (!verify_in_server) {
    return skipped("Verificação de mídias remotas pulada",
                   fmt::format("[SyncActor] - sync completo pro {} ({} pastas, verificação "
                               "remota pulada)",
                               target_id, saved));
  }
  if (const auto large = local_remote_dedup_skip_photo_total(target_id, target_type)) {
    return skipped(fmt::format("Album com {} fotos; pulando sync remoto de midias", *large),
                   fmt::format("[SyncActor] - ✅ sync completo pro {} ({} pastas, sync remoto de "
                               "midias pulado)",
                               target_id, saved));
  }

  if (switched()) return std::unexpected(std::string(kSyncAbandonedText));
  // Pairs are built from what the folder map holds after the save, not from `entries`, so the ids
  // listed are the stored ones.
  auto rows = database::repositories::get_target_folders(target_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The first pair has no ids and stands for the target's root, so there is at least one pair even
  // without stored folders. Rows with ids (1, 9), (none, none) and (4, 7) give three pairs: the
  // root and the two rows that carry an id.
  std::vector<FolderPair> pairs{FolderPair{}};
  for (const auto& row : *rows) {
    if (row.remote_id_foto || row.remote_id_video) {
      pairs.push_back({row.remote_id_foto, row.remote_id_video});
    }
  }
  const std::uint64_t n = pairs.size();
  // Announces the total with nothing finished yet, since the media step sends its first progress
  // only once a pair has ended.
  emit_monitoring_progress(app_, target_id, syncing,
                           fmt::format("Sincronizando mídias remotas (0/{} pastas)", n), n, 0, 0);

  // `switched` is called on this thread between finished pairs and captures locals by reference,
  // which works because this call returns before they go away.
  const std::uint64_t midias =
      sync_media_parallel(app_, target_id, target_type, pairs, n, settings_.media, switched);
  // An abandoned media step returns a plain count just like a finished one, so the switch is
  // tested again here before success is reported.
  if (switched()) return std::unexpected(std::string(kSyncAbandonedText));
  telemetry::info(kTarget,
                  fmt::format("[SyncActor] - ✅ sync completo pro {} ({} pastas, {} mídias)",
                              target_id, saved, midias),
                  {tag(),
                   {"target_id", target_id},
                   {"folders_synced", saved},
                   {"total_folders_fetched", n},
                   {"midias_synced", midias},
                   {"duration_ms", elapsed_ms(started)}});
  return SyncStats{saved, midias};
}

}  // namespace tovrel::actors::monitoring::sync_actor
