#pragma once
// The sync actor: on its own thread, one request at a time, it mirrors a target's remote folder
// trees into the folder map and its remote media names into the media cache, before the
// target's folder is scanned.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actors/channels.hpp"
#include "actors/monitoring/messages.hpp"
#include "actors/monitoring/sync_actor/media.hpp"
#include "database/repositories/folder_batch.hpp"
#include "http/folders/dto.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::actors::monitoring::sync_actor {

// The error of a sync whose database was replaced by another user's before it ended.
inline constexpr std::string_view kSyncAbandonedText = "sync abandonado: banco trocado";

// Albums with more stored photos than this keep their cached names instead of being listed.
inline constexpr std::int64_t kLargeAlbumPhotos = 1000;

// "album" or "albun" in any ASCII letter case.
bool is_album_target(std::string_view target_type);

// One map entry per remote path (the name when the path is empty): photo folders insert or
// replace, video folders fill in the video id and parent of an entry or add their own. A folder
// with neither path nor name is left out with a WARN: stored under the empty key it would stand
// for the target's root.
std::vector<database::repositories::RemoteFolderEntry> merge_folder_trees(
    std::string_view target_id, const std::vector<http::folders::FolderPath>& photos,
    const std::vector<http::folders::FolderPath>& videos);

struct SyncStats {
  std::uint64_t folders = 0;
  std::uint64_t midias = 0;
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};

struct SyncActorSettings {
  MediaSyncOptions media{};
};

struct SyncActorDeps {
  // Returns once the user database is ready; empty: database::wait_for_database_initialized.
  std::function<void()> wait_for_database{};
  // What a failed sync means for its target; empty: handle_sync_error on the process registry.
  std::function<void(const std::string& target_id, const std::string& error)> on_sync_error{};
};

class SyncActor {
 public:
  SyncActor(std::shared_ptr<platform::AppHandle> app, Sender<SyncMessage> channel,
            SyncActorSettings settings = {}, SyncActorDeps deps = {});

  // Waits for the database once, then handles messages one at a time until the channel is
  // closed and drained.
  void run();

  void handle(SyncMessage message);

  std::expected<SyncStats, std::string> sync_target_with_stats(const std::string& target_id,
                                                               const std::string& target_type,
                                                               bool verify_in_server);

  // The stored photo total of an album above kLargeAlbumPhotos; none for smaller albums,
  // events, and totals that cannot be read.
  std::optional<std::int64_t> local_remote_dedup_skip_photo_total(const std::string& target_id,
                                                                  const std::string& target_type);

 private:
  std::shared_ptr<platform::AppHandle> app_;
  Sender<SyncMessage> channel_;
  SyncActorSettings settings_;
  SyncActorDeps deps_;
};

}  // namespace tovrel::actors::monitoring::sync_actor
