#pragma once
// The local record of a target, and the copies of its statistics, photos and videos that the
// interface pushes after reading them from the web service. Failures are Database errors.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/sync/stats_sync.hpp"
#include "database/repositories/target_midias.hpp"
#include "database/repositories/targets.hpp"
#include "shared/errors.hpp"

namespace tovrel::interface::sync {

std::expected<void, shared::AppError> ensure_target_exists(std::string_view target_id,
                                                           std::string_view target_type,
                                                           std::string_view target_name,
                                                           const std::optional<std::string>& slug);
std::expected<std::optional<database::repositories::TargetInfo>, shared::AppError>
get_target_from_cache(std::string_view target_id);

std::expected<void, shared::AppError> sync_target_stats(
    std::string_view target_id, const database::repositories::sync::StatsSync& stats);
// Answer the number of items stored.
std::expected<std::uint64_t, shared::AppError> sync_target_photos(
    std::string_view target_id, std::vector<database::repositories::PhotoSync> photos);
std::expected<std::uint64_t, shared::AppError> sync_target_videos(
    std::string_view target_id, std::vector<database::repositories::VideoSync> videos);

}  // namespace tovrel::interface::sync
