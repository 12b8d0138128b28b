/*
 * Forwards the usage-session commands to the session repository and returns its results and text
 * errors unchanged. The only work done here is choosing a default limit and bringing it into range
 * for the two summary lists.
 */
#include "interface/storage/sessions.hpp"

#include "database/repositories/paging.hpp"

namespace tovrel::interface::storage {

namespace repo = database::repositories;

std::expected<std::int64_t, std::string> check_inactive_sessions(const SessionClock& clock) {
  return repo::check_inactive_sessions(clock);
}

std::expected<void, std::string> record_discovered_files(const std::string& target_id,
                                                         std::int64_t discovered,
                                                         std::int64_t ignored,
                                                         const SessionClock& clock) {
  // The two counts are both 64-bit integers, so swapping discovered and ignored would still
  // compile.
  return repo::record_discovered_files(target_id, discovered, ignored, clock);
}

std::expected<void, std::string> record_upload_metrics(const std::string& target_id, bool is_photo,
                                                       std::int64_t bytes, std::int64_t duration_ms,
                                                       const SessionClock& clock) {
  return repo::record_upload_metrics(target_id, is_photo, bytes, duration_ms, clock);
}

std::expected<std::vector<TargetMetricsSummary>, std::string> get_target_metrics(
    std::optional<std::uint64_t> limit) {
  // The default replaces only a missing limit: none gives 50, while an explicit 0 reaches
  // page_limit as 0.
  return repo::get_target_metrics(
      repo::paging::page_limit(limit.value_or(kDefaultTargetMetricsLimit)));
}

std::expected<std::vector<SessionSummary>, std::string> get_recent_sessions(
    std::optional<std::uint64_t> limit) {
  return repo::get_recent_sessions(
      repo::paging::page_limit(limit.value_or(kDefaultRecentSessionsLimit)));
}

std::expected<std::optional<Session>, std::string> get_active_session() {
  // Having no active session is a success with an empty optional; the error side is for failures.
  return repo::get_active_session();
}

}  // namespace tovrel::interface::storage
