/*
 * Forwards the upload-session queries to their repository, applying default limits to the lists
 * and rendering a single session's details as JSON. Failures stay plain texts.
 */
#include "interface/storage/upload_sessions.hpp"

#include "database/repositories/paging.hpp"

namespace tovrel::interface::storage {

namespace repo = database::repositories;
namespace sessions = database::repositories::upload_sessions;

std::expected<std::vector<UploadTargetMetricsSummary>, std::string> get_upload_target_metrics(
    std::optional<std::uint64_t> limit) {
  // A missing limit becomes 50 before page_limit brings it into range.
  return sessions::get_upload_target_metrics(
      repo::paging::page_limit(limit.value_or(kDefaultUploadTargetMetricsLimit)));
}

std::expected<nlohmann::ordered_json, std::string> get_upload_session_details(
    const std::string& session_id) {
  auto details = sessions::get_upload_session_details(session_id);
  if (!details) return std::unexpected(std::move(details.error()));
  // Only a failed query returned above. An unknown id gets this far and is rendered as JSON null,
  // so callers must check for it.
  return sessions::session_details_json(*details);
}

std::expected<std::vector<UploadSessionSummary>, std::string> get_upload_sessions(
    std::optional<std::uint64_t> limit) {
  return sessions::get_upload_sessions(
      repo::paging::page_limit(limit.value_or(kDefaultUploadSessionsLimit)));
}

std::expected<std::optional<UploadSession>, std::string> get_active_upload_session() {
  return sessions::get_active_upload_session();
}

}  // namespace tovrel::interface::storage
