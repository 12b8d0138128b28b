/*
 * Forwards each call on a target's local record, statistics, photos and videos to the database
 * repository, turning its failures into Database errors and keeping no state.
 */
#include "interface/sync/targets.hpp"

#include <utility>

namespace tovrel::interface::sync {
namespace {

namespace repo = database::repositories;
using shared::AppError;

}  // namespace

std::expected<void, AppError> ensure_target_exists(std::string_view target_id,
                                                   std::string_view target_type,
                                                   std::string_view target_name,
                                                   const std::optional<std::string>& slug) {
  return shared::as_database_error(
      repo::ensure_target_exists(target_id, target_type, target_name, slug));
}

// Two layers of answer: the error is a failed read, an empty optional a read that gave no record.
std::expected<std::optional<repo::TargetInfo>, AppError> get_target_from_cache(
    std::string_view target_id) {
  return shared::as_database_error(repo::get_target_info(target_id));
}

// The repo:: prefix is needed: a bare sync would name the enclosing interface namespace.
std::expected<void, AppError> sync_target_stats(std::string_view target_id,
                                                const repo::sync::StatsSync& stats) {
  return shared::as_database_error(repo::sync::sync_target_stats(target_id, stats));
}

// Takes the list by value to move it on without a copy. A page refresh in midias.cpp stores
// through the same repository function.
std::expected<std::uint64_t, AppError> sync_target_photos(std::string_view target_id,
                                                          std::vector<repo::PhotoSync> photos) {
  return shared::as_database_error(repo::sync_photos(target_id, std::move(photos)));
}

std::expected<std::uint64_t, AppError> sync_target_videos(std::string_view target_id,
                                                          std::vector<repo::VideoSync> videos) {
  return shared::as_database_error(repo::sync_videos(target_id, std::move(videos)));
}

}  // namespace tovrel::interface::sync
