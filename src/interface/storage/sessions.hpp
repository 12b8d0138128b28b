#pragma once
// The usage-session commands: the interface records what it discovered and uploaded into the
// current session, closes idle sessions and reads the summaries.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/sessions.hpp"

namespace tovrel::interface::storage {

using database::repositories::Session;
using database::repositories::SessionClock;
using database::repositories::SessionSummary;
using database::repositories::TargetMetricsSummary;

inline constexpr std::uint64_t kDefaultTargetMetricsLimit = 50;
inline constexpr std::uint64_t kDefaultRecentSessionsLimit = 20;

// Every failure is a text: the pool's own, or a fixed prefix with the database's error.
std::expected<std::int64_t, std::string> check_inactive_sessions(const SessionClock& clock = {});
std::expected<void, std::string> record_discovered_files(const std::string& target_id,
                                                         std::int64_t discovered,
                                                         std::int64_t ignored,
                                                         const SessionClock& clock = {});
std::expected<void, std::string> record_upload_metrics(const std::string& target_id, bool is_photo,
                                                       std::int64_t bytes, std::int64_t duration_ms,
                                                       const SessionClock& clock = {});
// Limits beyond the i64 range are the i64 maximum.
std::expected<std::vector<TargetMetricsSummary>, std::string> get_target_metrics(
    std::optional<std::uint64_t> limit);
std::expected<std::vector<SessionSummary>, std::string> get_recent_sessions(
    std::optional<std::uint64_t> limit);
std::expected<std::optional<Session>, std::string> get_active_session();

}  // namespace tovrel::interface::storage
