#pragma once
// The media step of a target's sync: the remote photo and video names of every folder pair,
// listed at most eight pairs at a time and stored in the remote media cache one finished pair
// after the other, on the calling thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "http/targets/folder_media.hpp"
#include "platform/app_handle.hpp"

namespace tovrel::actors::monitoring::sync_actor {

inline constexpr std::size_t kPairsInFlight = 8;

// The remote photo and video folder of one local folder; an absent id is that kind's root.
struct FolderPair {
  std::optional<std::int64_t> photo_folder_id;
  std::optional<std::int64_t> video_folder_id;
  friend bool operator==(const FolderPair&, const FolderPair&) = default;
};

using NameList = std::expected<std::vector<std::string>, std::string>;

struct FolderFetchOutcome {
  std::optional<std::int64_t> photo_folder_id;
  std::optional<std::int64_t> video_folder_id;
  NameList photos;
  NameList videos;
};

// Lists one kind of one folder (absent: the root). May be called from several threads at once.
using FolderLister =
    std::function<NameList(http::targets::MediaKind kind, std::optional<std::int64_t> folder_id)>;

struct MediaSyncOptions {
  http::targets::FolderListingSettings listing{};
  // Replaces the web-service listing (fault and concurrency tests).
  FolderLister lister{};
};

// "Sincronizando mídias remotas ({synced}/{total} pastas)" with all three counters.
void emit_sync_progress(const std::shared_ptr<platform::AppHandle>& app, std::string_view target_id,
                        std::uint64_t folders_synced, std::uint64_t folders_total,
                        std::uint64_t midias_synced);

// Stores one folder's names of one kind (absent folder: 0) in `pool`'s database; answers how
// many were handed to a successful store, 0 when there were none or the store failed (logged).
std::uint64_t persist_folder_midias(const database::PoolHandle& pool, const std::string& target_id,
                                    std::optional<std::int64_t> folder_id,
                                    std::vector<std::string> names, http::targets::MediaKind kind);

// Lists and stores every pair; answers the names stored. Never fails: a folder whose listing or
// store fails, or whose task ends without a result, is logged and counted as finished. Once
// `abandoned` answers true nothing more is listed or stored (the listings running end unread).
std::uint64_t sync_media_parallel(const std::shared_ptr<platform::AppHandle>& app,
                                  const std::string& target_id, const std::string& target_type,
                                  const std::vector<FolderPair>& pairs, std::uint64_t folders_total,
                                  const MediaSyncOptions& options = {},
                                  const std::function<bool()>& abandoned = {});

}  // namespace tovrel::actors::monitoring::sync_actor
