#pragma once
// The remote media cache: one row per remote photo or video (or bare remote name) by target,
// remote folder and file name; page writes and name batches in, cached pages and totals out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "shared/remote_media.hpp"

namespace tovrel::database::repositories {

// The records the web client reads from a listing page.
using shared::PhotoSync;
using shared::VideoSync;

struct CachedPhotoItem {
  std::int64_t id = 0;
  std::string nome;
  std::string mini_url;
  std::string med_url;
  std::optional<std::string> arquivo_url;
  std::int64_t preco_cents = 0;
  bool capa_album = false;
  std::int64_t id_pasta = 0;
  std::string created_at;
  std::string updated_at;

  nlohmann::ordered_json to_json() const;
};

struct CachedVideoItem {
  std::int64_t id = 0;
  std::string nome;
  std::string arquivo_url;
  std::optional<std::string> thumbnail_url;
  std::int64_t preco_cents = 0;
  std::optional<std::int64_t> duracao;
  std::int64_t tamanho = 0;
  std::int64_t id_pasta = 0;
  bool processing = false;
  std::string created_at;
  std::string updated_at;

  nlohmann::ordered_json to_json() const;
};

struct TargetMidia {
  std::string target_id;
  std::string file_name;
  std::optional<std::int64_t> file_size;
  std::int64_t folder_id = 0;
  std::optional<std::string> media_type;
  std::string synced_at;

  nlohmann::ordered_json to_json() const;
};

// ---- writes (100 rows per transaction; the names cache is invalidated after each commit) ----

// Each writes into `pool`'s database; the forms without one into the database get_pool answers.
// Answers the number of records written.
std::expected<std::uint64_t, std::string> sync_photos(const PoolHandle& pool,
                                                      std::string_view target_id,
                                                      std::vector<PhotoSync> photos);
std::expected<std::uint64_t, std::string> sync_photos(std::string_view target_id,
                                                      std::vector<PhotoSync> photos);
std::expected<std::uint64_t, std::string> sync_videos(const PoolHandle& pool,
                                                      std::string_view target_id,
                                                      std::vector<VideoSync> videos);
std::expected<std::uint64_t, std::string> sync_videos(std::string_view target_id,
                                                      std::vector<VideoSync> videos);
// Bare names of one remote folder (absent = root); names already stored are left as they are.
std::expected<void, std::string> insert_target_midias_batch(const PoolHandle& pool,
                                                            std::string_view target_id,
                                                            std::vector<std::string> file_names,
                                                            std::optional<std::int64_t> folder_id);
std::expected<void, std::string> insert_target_midias_batch(std::string_view target_id,
                                                            std::vector<std::string> file_names,
                                                            std::optional<std::int64_t> folder_id);

// ---- reads ----

// Page 1 is the first; newest first. Absent folder id = root (folder 0).
std::expected<std::vector<CachedPhotoItem>, std::string> get_cached_photos_page(
    std::string_view target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page);
std::expected<std::vector<CachedVideoItem>, std::string> get_cached_videos_page(
    std::string_view target_id, std::optional<std::int64_t> folder_id, std::int64_t page,
    std::int64_t per_page);

// True when the folder holds no media of that kind or the newest is older than the age.
std::expected<bool, std::string> is_media_cache_expired(std::string_view target_id,
                                                        std::string_view media_type,
                                                        std::optional<std::int64_t> folder_id,
                                                        std::int64_t max_age_minutes);

// The folder's count from the folder map, or (absent folder) the target's total; absent when
// no row matches.
std::expected<std::optional<std::int64_t>, std::string> get_target_media_total_estimate(
    std::string_view target_id, std::string_view media_type, std::optional<std::int64_t> folder_id);

// Whether the folder holds a row of either name (exact bytes), of any media kind.
std::expected<bool, std::string> has_cached_name(std::string_view target_id, std::int64_t folder_id,
                                                 std::string_view name, std::string_view stem);

// Every cached row of a target, ordered by file name.
std::expected<std::vector<TargetMidia>, std::string> get_target_midias(std::string_view target_id);

}  // namespace tovrel::database::repositories
