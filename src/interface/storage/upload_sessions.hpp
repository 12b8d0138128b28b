#pragma once
// The upload-session commands: the history of the stretches the upload workers ran, the open
// one, one session with its per-target rows, and the upload metrics per target.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/upload_sessions.hpp"

namespace tovrel::interface::storage {

using database::repositories::upload_sessions::UploadSession;
using database::repositories::upload_sessions::UploadSessionSummary;
using database::repositories::upload_sessions::UploadTargetMetricsSummary;

inline constexpr std::uint64_t kDefaultUploadTargetMetricsLimit = 50;
inline constexpr std::uint64_t kDefaultUploadSessionsLimit = 20;

// Limits beyond the i64 range are the i64 maximum; every failure is a text.
std::expected<std::vector<UploadTargetMetricsSummary>, std::string> get_upload_target_metrics(
    std::optional<std::uint64_t> limit);
// Null for an unknown id, else [session, [targets...]].
std::expected<nlohmann::ordered_json, std::string> get_upload_session_details(
    const std::string& session_id);
std::expected<std::vector<UploadSessionSummary>, std::string> get_upload_sessions(
    std::optional<std::uint64_t> limit);
std::expected<std::optional<UploadSession>, std::string> get_active_upload_session();

}  // namespace tovrel::interface::storage
