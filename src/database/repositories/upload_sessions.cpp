#include "database/repositories/upload_sessions.hpp"

#include <utility>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::upload_sessions {
namespace {

constexpr std::string_view kSession =
    "SELECT id, started_at, ended_at, duration_ms,\n"
    "            total_files_uploaded, total_files_failed, total_bytes_uploaded,\n"
    "            avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec,\n"
    "            avg_workers, min_workers, max_workers\n"
    "     FROM upload_sessions\n"
    "     WHERE id = ?1";

constexpr std::string_view kTargets =
    "SELECT id, session_id, target_id, target_name,\n"
    "              files_uploaded, files_failed, bytes_uploaded,\n"
    "              avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec\n"
    "       FROM upload_session_targets\n"
    "       WHERE session_id = ?1\n"
    "       ORDER BY bytes_uploaded DESC";

std::expected<UploadSession, SqlError> read_session(const Row& row) {
  UploadSession s;
  ColumnReader read(row);
  read(0, s.id)(1, s.started_at)(2, s.ended_at)(3, s.duration_ms)(4, s.total_files_uploaded)(
      5, s.total_files_failed)(6, s.total_bytes_uploaded)(7, s.avg_speed_bytes_per_sec)(
      8, s.min_speed_bytes_per_sec)(9, s.max_speed_bytes_per_sec)(10, s.avg_workers)(
      11, s.min_workers)(12, s.max_workers);
  if (read.error()) return std::unexpected(*read.error());
  return s;
}

std::expected<UploadSessionTarget, SqlError> read_target(const Row& row) {
  UploadSessionTarget t;
  ColumnReader read(row);
  read(0, t.id)(1, t.session_id)(2, t.target_id)(3, t.target_name)(4, t.files_uploaded)(
      5, t.files_failed)(6, t.bytes_uploaded)(7, t.avg_speed_bytes_per_sec)(
      8, t.min_speed_bytes_per_sec)(9, t.max_speed_bytes_per_sec);
  if (read.error()) return std::unexpected(*read.error());
  return t;
}

}  // namespace

nlohmann::ordered_json UploadSession::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["started_at"] = started_at;
  out["ended_at"] = shared::nullable(ended_at);
  out["duration_ms"] = shared::nullable(duration_ms);
  out["total_files_uploaded"] = total_files_uploaded;
  out["total_files_failed"] = total_files_failed;
  out["total_bytes_uploaded"] = total_bytes_uploaded;
  out["avg_speed_bytes_per_sec"] = shared::nullable(avg_speed_bytes_per_sec);
  out["min_speed_bytes_per_sec"] = shared::nullable(min_speed_bytes_per_sec);
  out["max_speed_bytes_per_sec"] = shared::nullable(max_speed_bytes_per_sec);
  out["avg_workers"] = shared::nullable(avg_workers);
  out["min_workers"] = shared::nullable(min_workers);
  out["max_workers"] = shared::nullable(max_workers);
  return out;
}

nlohmann::ordered_json UploadSessionTarget::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["session_id"] = session_id;
  out["target_id"] = target_id;
  out["target_name"] = shared::nullable(target_name);
  out["files_uploaded"] = files_uploaded;
  out["files_failed"] = files_failed;
  out["bytes_uploaded"] = bytes_uploaded;
  out["avg_speed_bytes_per_sec"] = shared::nullable(avg_speed_bytes_per_sec);
  out["min_speed_bytes_per_sec"] = shared::nullable(min_speed_bytes_per_sec);
  out["max_speed_bytes_per_sec"] = shared::nullable(max_speed_bytes_per_sec);
  return out;
}

std::expected<std::optional<SessionDetails>, std::string> get_upload_session_details(
    std::string_view session_id) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto session = (*conn)->query_optional<UploadSession>(kSession, {session_id}, read_session);
  if (!session) return std::unexpected("Erro ao buscar sessão: " + session.error().text());
  if (!*session) return std::optional<SessionDetails>{};
  const ListTexts texts{.prepare = "Erro ao preparar query: {}",
                        .run = "Erro ao executar query: {}",
                        .collect = "Erro ao ler linha: {}"};
  auto targets = list_rows<UploadSessionTarget>(**conn, kTargets, {session_id}, read_target, texts);
  if (!targets) return std::unexpected(std::move(targets.error()));
  return std::optional<SessionDetails>(SessionDetails{std::move(**session), std::move(*targets)});
}

nlohmann::ordered_json session_details_json(const std::optional<SessionDetails>& details) {
  if (!details) return nullptr;
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& t : details->second) targets.push_back(t.to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.push_back(details->first.to_json());
  out.push_back(std::move(targets));
  return out;
}

}  // namespace tovrel::database::repositories::upload_sessions
