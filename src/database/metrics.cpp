/*
 * Runs fixed COUNT and SUM queries over the uploads, monitorings and logs tables and packs the
 * figures into plain structs that can write themselves as JSON. Each collector takes one
 * connection through checkout, sends its counts through count_or_zero and gives the connection
 * back when it returns. The figures come from separate statements with no transaction opened here,
 * so a write in between can show in one and not in another. The to_json methods use ordered_json,
 * so keys appear in the order they are assigned.
 */
#include "database/metrics.hpp"

#include <string_view>

#include "database/connection.hpp"

namespace tovrel::database {
namespace {

// Both failures become plain text: the pool's own message when there is no pool, a fixed one when
// the pool has no connection to give.
std::expected<database::PooledConnection, std::string> checkout() {
  auto pool = database::get_pool();
  if (!pool) return std::unexpected(pool.error());
  auto conn = (*pool)->get();
  if (!conn) return std::unexpected(std::string("Erro ao obter conexão com DB"));
  return std::move(*conn);
}

// Turns a failed query into 0, which callers cannot tell from a real count of zero. One unreadable
// figure thus does not cost the rest of the report.
std::int64_t count_or_zero(database::Connection& conn, std::string_view sql,
                           const database::Params& params = {}) {
  auto value = conn.query_scalar<std::int64_t>(sql, params);
  return value ? *value : 0;
}

// The origin is pasted into the SQL as it stands, so it has to be a fixed condition from this
// code, never outside input. It must also hold no bare OR, because the appended AND would bind
// tighter. Rows that are neither done nor failed count in the total only.
UploadTypeStats count_uploads(database::Connection& conn, std::string_view origin) {
  const std::string base = "SELECT COUNT(*) FROM uploads WHERE " + std::string(origin);
  return {.total = count_or_zero(conn, base),
          .successful = count_or_zero(conn, base + " AND status = 'done'"),
          .failed = count_or_zero(conn, base + " AND status = 'failed'")};
}

// Column numbers follow the SELECT in collect_monitor_metrics: id, root_path, status,
// last_scan_at. Changing that list means changing these indexes. The first column that cannot be
// read fails the whole row; only the last one may be NULL.
std::expected<MonitorFolder, database::SqlError> read_folder(const database::Row& row) {
  auto id = row.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto path = row.get<std::string>(1);
  if (!path) return std::unexpected(path.error());
  auto status = row.get<std::string>(2);
  if (!status) return std::unexpected(status.error());
  auto last = row.get<std::optional<std::string>>(3);
  if (!last) return std::unexpected(last.error());
  return MonitorFolder{.id = *id,
                       .path = std::move(*path),
                       .status = std::move(*status),
                       .last_sync = std::move(*last)};
}

}  // namespace

nlohmann::ordered_json UploadTypeStats::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = total;
  out["successful"] = successful;
  out["failed"] = failed;
  return out;
}

nlohmann::ordered_json UploadStatsByType::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["manual"] = manual.to_json();
  out["sync"] = sync.to_json();
  return out;
}

std::expected<UploadStatsByType, std::string> collect_upload_stats() {
  auto conn = checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The two conditions are exact opposites, so each upload falls into one group and the two totals
  // cover the table.
  return UploadStatsByType{.manual = count_uploads(**conn, "monitoring_id IS NULL"),
                           .sync = count_uploads(**conn, "monitoring_id IS NOT NULL")};
}

nlohmann::ordered_json QueueMetrics::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pending"] = pending;
  out["uploading"] = uploading;
  out["done"] = done;
  out["failed"] = failed;
  out["total_size_bytes"] = total_size_bytes;
  return out;
}

std::expected<QueueMetrics, std::string> collect_queue_metrics() {
  auto conn = checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The status is bound as a parameter, so one SQL text serves all four counts.
  const auto with_status = [&](std::string_view status) {
    return count_or_zero(**conn, "SELECT COUNT(*) FROM uploads WHERE status = ?", {status});
  };
  QueueMetrics out;
  out.pending = with_status("pending");
  out.uploading = with_status("uploading");
  out.done = with_status("done");
  out.failed = with_status("failed");
  // SUM over no rows yields NULL, which COALESCE turns into 0 for an empty table.
  out.total_size_bytes = count_or_zero(**conn, "SELECT COALESCE(SUM(file_size), 0) FROM uploads");
  return out;
}

nlohmann::ordered_json MonitorFolder::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["path"] = path;
  out["status"] = status;
  // The key stays in the output with null when there is no last scan, so readers need not test for
  // its presence.
  out["last_sync"] = last_sync ? nlohmann::ordered_json(*last_sync) : nullptr;
  return out;
}

nlohmann::ordered_json MonitorMetrics::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = active;
  out["paused"] = paused;
  out["total"] = total;
  // Set explicitly so that a listing without folders is written as [] and not as null.
  out["folders"] = nlohmann::ordered_json::array();
  for (const auto& folder : folders) out["folders"].push_back(folder.to_json());
  return out;
}

std::expected<MonitorMetrics, std::string> collect_monitor_metrics() {
  auto conn = checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  MonitorMetrics out;
  out.active = count_or_zero(**conn, "SELECT COUNT(*) FROM monitorings WHERE status = 'active'");
  out.paused = count_or_zero(**conn, "SELECT COUNT(*) FROM monitorings WHERE status = 'paused'");
  // Counts every status, so it can exceed active plus paused.
  out.total = count_or_zero(**conn, "SELECT COUNT(*) FROM monitorings");
  auto listing = (*conn)->prepare(
      "SELECT id, root_path, status, last_scan_at FROM monitorings ORDER BY id ASC");
  if (!listing) return std::unexpected(std::move(listing.error().message));
  for (;;) {
    auto more = listing->step();
    // The end of the rows and a failed step both leave the loop, and the call still succeeds. The
    // folder list can therefore be shorter than the total.
    if (!more || !*more) break;
    if (auto folder = read_folder(listing->row())) out.folders.push_back(std::move(*folder));
  }
  return out;
}

nlohmann::ordered_json LogMetrics::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = total;
  out["errors"] = errors;
  out["warnings"] = warnings;
  out["total_size_bytes"] = total_size_bytes;
  return out;
}

std::expected<LogMetrics, std::string> collect_log_metrics() {
  auto conn = checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  LogMetrics out;
  out.total = count_or_zero(**conn, "SELECT COUNT(*) FROM logs");
  out.errors = count_or_zero(**conn, "SELECT COUNT(*) FROM logs WHERE level = 'error'");
  out.warnings = count_or_zero(**conn, "SELECT COUNT(*) FROM logs WHERE level = 'warning'");
  // LENGTH of a text value counts characters, not encoded bytes: "é" adds 1 although UTF-8 stores
  // it in two bytes.
  out.total_size_bytes =
      count_or_zero(**conn, "SELECT COALESCE(SUM(LENGTH(message)), 0) FROM logs");
  return out;
}

}  // namespace tovrel::database
