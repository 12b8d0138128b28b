/*
 * Lists remote media names on worker threads and writes them to the database from the calling
 * thread alone. Each worker handles one folder pair and sends its result through a channel; the
 * calling thread receives the results, stores the names, drops the cached copy for the target and
 * reports progress. A slot is freed as each result arrives, which keeps the number of running
 * pairs bounded. Errors are logged and never stop the remaining pairs, while the `abandoned`
 * callback can end the loop early.
 */
#include "actors/monitoring/sync_actor/media.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "actors/monitoring/messages.hpp"
#include "database/repositories/target_midias.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "runtime/channel.hpp"
#include "runtime/join.hpp"
#include "runtime/spawn.hpp"
#include "shared/saturating.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::monitoring::sync_actor {
namespace {

using http::targets::MediaKind;

constexpr std::string_view kTarget = "monitoring.sync";
constexpr std::string_view kNoResult = "tarefa terminou sem resultado";

telemetry::Field media_tag() { return {"target", kTarget}; }

telemetry::Field id_field(std::string name, const std::optional<std::int64_t>& id) {
  return {std::move(name), telemetry::DebugValue{shared::debug_option(id)}};
}

// What a pair's task hands back: its outcome, or why it ended without one.
struct PairDone {
  // Empty only when the task threw. A listing that returned an error still produces an outcome,
  // with the error held in its photo or video list.
  std::optional<FolderFetchOutcome> outcome;
  std::string error;
};

// Photos on the pair's own thread and videos beside them; both end before the pair reports.
PairDone fetch_pair(const FolderLister& lister, const FolderPair& pair) {
  // The receiving loop expects one result per pair, so an exception is turned into a result here;
  // one that escaped would leave the loop waiting for a message that is never sent.
  try {
    auto [photos, videos] = runtime::join_both(
        "sync-videos", [&] { return lister(MediaKind::Photo, pair.photo_folder_id); },
        [lister, id = pair.video_folder_id] { return lister(MediaKind::Video, id); });
    return {FolderFetchOutcome{pair.photo_folder_id, pair.video_folder_id, std::move(photos),
                               std::move(videos)},
            {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, std::string(kNoResult)};
  }
}

}  // namespace

void emit_sync_progress(const std::shared_ptr<platform::AppHandle>& app, std::string_view target_id,
                        std::uint64_t folders_synced, std::uint64_t folders_total,
                        std::uint64_t midias_synced) {
  // The progress event takes the total before the finished count, the reverse of this function's
  // own parameter order.
  emit_monitoring_progress(
      app, target_id, phase_word(MonitoringPhase::Syncing),
      fmt::format("Sincronizando mídias remotas ({}/{} pastas)", folders_synced, folders_total),
      folders_total, folders_synced, midias_synced);
}

std::uint64_t persist_folder_midias(const database::PoolHandle& pool, const std::string& target_id,
                                    std::optional<std::int64_t> folder_id,
                                    std::vector<std::string> names, MediaKind kind) {
  if (names.empty()) return 0;
  const bool photos = kind == MediaKind::Photo;
  // Taken before the names are moved into the store. It counts the names handed over, so repeated
  // names in the list count each time.
  const std::uint64_t count = names.size();
  const std::string id_name = photos ? "photo_folder_id" : "video_folder_id";
  auto stored = database::repositories::insert_target_midias_batch(pool, target_id,
                                                                   std::move(names), folder_id);
  if (!stored) {
    telemetry::warn(kTarget,
                    photos ? "[SyncActor] - erro ao inserir fotos da pasta no cache"
                           : "[SyncActor] - erro ao inserir vídeos da pasta no cache",
                    {media_tag(),
                     {"target_id", target_id},
                     id_field(id_name, folder_id),
                     {"midias_count", count},
                     telemetry::error_field("error", stored.error())});
    return 0;
  }
  telemetry::debug(
      kTarget,
      photos ? "[Sync] Fotos sincronizadas da pasta" : "[Sync] Vídeos sincronizados da pasta",
      {media_tag(),
       {"target_id", target_id},
       id_field(id_name, folder_id),
       {"midias_count", count}});
  return count;
}

std::uint64_t sync_media_parallel(const std::shared_ptr<platform::AppHandle>& app,
                                  const std::string& target_id, const std::string& target_type,
                                  const std::vector<FolderPair>& pairs, std::uint64_t folders_total,
                                  const MediaSyncOptions& options,
                                  const std::function<bool()>& abandoned) {
  if (pairs.empty()) return 0;
  // The names go to the database the sync began on (the caller's binding, else the open one).
  const auto current = database::current_pool();
  const database::PoolHandle pool = current ? *current : nullptr;
  FolderLister lister = options.lister;
  if (!lister) {
    // Captures copies, because workers can still be listing after this function has returned early
    // on abandonment.
    lister = [target_type, target_id, settings = options.listing](
                 MediaKind kind, std::optional<std::int64_t> folder_id) {
      return http::targets::list_folder_media(target_type, target_id, kind, folder_id, settings);
    };
  }

  // Pairs start in list order while fewer than kPairsInFlight are listing; finished ones come
  // back in the order they end and are stored here, one after the other.
  auto finished = runtime::Channel<PairDone>::create();
  std::size_t next = 0;
  std::size_t in_flight = 0;
  std::uint64_t folders_synced = 0;
  std::uint64_t midias_synced = 0;
  // Each turn refills the free slots and then takes exactly one result. With 10 pairs the first
  // turn starts 8, the second and third start one each, and the remaining seven only receive.
  for (std::size_t done = 0; done < pairs.size(); ++done) {
    while (in_flight < kPairsInFlight && next < pairs.size()) {
      // The pair is copied into the task, since the caller's vector may be gone by the time an
      // abandoned listing ends.
      runtime::spawn("sync-pair", [finished, lister, pair = pairs[next]] {
        finished->send(fetch_pair(lister, pair));
      });
      ++next;
      ++in_flight;
    }
    // Blocks until some pair ends. At least one is in flight here, because fewer results than
    // pairs have been taken and the loop above has just refilled the slots.
    auto result = finished->recv();
    --in_flight;
    // Tested after the wait and before the store, so a result that arrives once the sync is
    // abandoned is dropped unsaved. The value returned covers the earlier pairs only.
    if (abandoned && abandoned()) {
      // The pairs still listing send into a channel nobody reads any more.
      return midias_synced;
    }
    if (!result || !result->outcome) {
      telemetry::warn(
          kTarget, "[SyncActor] - tarefa de fetch de pasta abortou",
          {media_tag(),
           {"target_id", target_id},
           telemetry::error_field("error", result ? result->error : std::string(kNoResult))});
    } else {
      auto& outcome = *result->outcome;
      std::vector<std::string> photo_names;
      std::vector<std::string> video_names;
      // The two kinds are independent: if one listing failed, its names stay empty, the store
      // below does nothing for it, and the other kind is still saved.
      if (outcome.photos) {
        photo_names = std::move(*outcome.photos);
      } else {
        telemetry::warn(kTarget, "[SyncActor] - erro ao buscar fotos da pasta",
                        {media_tag(),
                         {"target_id", target_id},
                         id_field("photo_folder_id", outcome.photo_folder_id),
                         telemetry::error_field("error", outcome.photos.error())});
      }
      if (outcome.videos) {
        video_names = std::move(*outcome.videos);
      } else {
        telemetry::warn(kTarget, "[SyncActor] - erro ao buscar vídeos da pasta",
                        {media_tag(),
                         {"target_id", target_id},
                         id_field("video_folder_id", outcome.video_folder_id),
                         telemetry::error_field("error", outcome.videos.error())});
      }
      std::uint64_t count = persist_folder_midias(pool, target_id, outcome.photo_folder_id,
                                                  std::move(photo_names), MediaKind::Photo);
      count = shared::saturating_add(
          count, persist_folder_midias(pool, target_id, outcome.video_folder_id,
                                       std::move(video_names), MediaKind::Video));
      // Done after both writes, since a copy refilled before them would lack the new names. When
      // nothing was stored the cached copy stays valid and is kept.
      if (count > 0) database::repositories::target_midias_cache::invalidate(target_id);
      midias_synced = shared::saturating_add(midias_synced, count);
    }
    // Reached for failed pairs too, so three pairs with one failure still report 1, 2 and 3
    // finished.
    folders_synced = shared::saturating_add<std::uint64_t>(folders_synced, 1);
    emit_sync_progress(app, target_id, folders_synced, folders_total, midias_synced);
  }
  return midias_synced;
}

}  // namespace tovrel::actors::monitoring::sync_actor
