/*
 * Turns stored counts into the statistics record by summing `monitor_stats_counts` rows instead of
 * scanning files and uploads. One SQL template is filled twice, for a single target and for every
 * target, and both results pass through `read_stats`, whose column numbers depend on the order of
 * the template's final SELECT. The active-upload count stands apart and reads `uploads` directly.
 * Each public query checks out its own connection, logs a failed statement and hands back the
 * error as text for the caller.
 */
#include "database/repositories/monitor_stats.hpp"

#include <fmt/format.h>

#include "database/repositories/common.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories {
namespace {

constexpr std::string_view kTarget = "app::database::repositories::monitor_stats";

// The statistics statement over the counts the schema's triggers keep per target and status
// (see monitor_stats_counts): `{verdicts}` and `{uploads}` pick the scope's rows, of one target
// or of every target.
constexpr std::string_view kStatsTemplate =
    "WITH verdicts AS MATERIALIZED (\n"
    "  {verdicts}\n"
    "),\n"
    "discovered AS (\n"
    "  SELECT COALESCE(SUM(files), 0) AS files, COALESCE(SUM(bytes), 0) AS bytes FROM verdicts\n"
    "),\n"
    "per_status AS (\n"
    "  {uploads}\n"
    "),\n"
    "upload_groups AS (\n"
    "  SELECT\n"
    "    SUM(CASE WHEN status IN ('uploading', 'retrying') THEN files ELSE 0 END) AS files_sending,\n"
    "    SUM(CASE WHEN status = 'pending' THEN files ELSE 0 END) AS files_enqueued,\n"
    "    SUM(CASE WHEN status = 'done' THEN files ELSE 0 END) AS files_uploaded,\n"
    "    SUM(CASE WHEN status = 'failed' THEN files ELSE 0 END) AS files_failed,\n"
    "    SUM(CASE WHEN status = 'preparing' THEN files ELSE 0 END) AS files_preparing,\n"
    "    SUM(CASE WHEN status = 'done' THEN bytes ELSE 0 END) AS bytes_uploaded,\n"
    "    SUM(CASE WHEN status = 'pending' THEN bytes ELSE 0 END) AS bytes_enqueued,\n"
    "    SUM(CASE WHEN status IN ('uploading', 'retrying') THEN bytes ELSE 0 END)\n"
    "      AS bytes_sending,\n"
    "    SUM(CASE WHEN status = 'failed' THEN bytes ELSE 0 END) AS bytes_failed,\n"
    "    SUM(CASE WHEN status = 'preparing' THEN bytes ELSE 0 END) AS bytes_preparing\n"
    "  FROM per_status\n"
    "),\n"
    "ignored AS (\n"
    "  SELECT COALESCE(SUM(files), 0) AS files, COALESCE(SUM(bytes), 0) AS bytes\n"
    "  FROM verdicts WHERE status != 'valid'\n"
    ")\n"
    "SELECT\n"
    "  d.files AS files_discovered,\n"
    "  COALESCE(g.files_sending, 0) AS files_sending,\n"
    "  COALESCE(g.files_enqueued, 0) AS files_enqueued,\n"
    "  COALESCE(g.files_uploaded, 0) AS files_uploaded,\n"
    "  COALESCE(g.files_failed, 0) AS files_failed,\n"
    "  i.files AS files_ignored,\n"
    "  COALESCE(g.files_preparing, 0) AS files_preparing,\n"
    "  COALESCE(g.bytes_uploaded, 0) AS bytes_uploaded,\n"
    "  d.bytes AS bytes_discovered,\n"
    "  i.bytes AS bytes_ignored,\n"
    "  COALESCE(g.bytes_enqueued, 0) AS bytes_enqueued,\n"
    "  COALESCE(g.bytes_sending, 0) AS bytes_sending,\n"
    "  COALESCE(g.bytes_failed, 0) AS bytes_failed,\n"
    "  COALESCE(g.bytes_preparing, 0) AS bytes_preparing\n"
    "FROM discovered d, upload_groups g, ignored i";

// A scope's rows of one target, or of every target (the groups below add them up by status).
std::string scope_rows(std::string_view scope, bool one_target) {
  // `scope` is pasted into the SQL text, so it must be a literal from this file, while the target
  // id is bound as ?1. Both forms end inside the WHERE clause, which lets `target_stats_sql`
  // append a further AND.
  return fmt::format("SELECT status, files, bytes FROM monitor_stats_counts WHERE scope = '{}'{}",
                     scope, one_target ? " AND target_id = ?1" : "");
}

// One target: its verdicts and the uploads of its monitoring, those sent counted by their
// completions (which a clear of the finished rows leaves). Every target: every verdict and the
// uploads that have a verdict row for their file and target, whatever their monitoring.
const std::string& target_stats_sql() {
  // Built on the first call and kept. The 'done' rows of the monitored scope are left out because
  // the completed rows are relabelled 'done' and take their place; with both, sent files would
  // count twice. ?1 occurs three times but is bound once. `fmt::runtime` moves the format check to
  // run time, so a placeholder name without a matching argument throws on the first call.
  static const std::string sql = fmt::format(
      fmt::runtime(kStatsTemplate), fmt::arg("verdicts", scope_rows("verdicts", true)),
      fmt::arg("uploads", scope_rows("monitored", true) +
                              " AND status != 'done'\n  UNION ALL SELECT 'done', files, bytes "
                              "FROM monitor_stats_counts WHERE scope = 'completed' AND "
                              "target_id = ?1 AND status = 'monitored'"));
  return sql;
}

const std::string& all_stats_sql() {
  // Neither scope is narrowed, so the statement has no parameters and the template's sums add the
  // targets together: 'done' rows of 2, 3 and 5 files give 10 files uploaded.
  static const std::string sql =
      fmt::format(fmt::runtime(kStatsTemplate), fmt::arg("verdicts", scope_rows("verdicts", false)),
                  fmt::arg("uploads", scope_rows("judged", false)));
  return sql;
}

// Reads by position. All columns are integers, so swapping two of them here or in the template
// gives wrong figures without an error. The reader's error is checked once, after the last column,
// and a partly filled record is then dropped.
std::expected<MonitorStats, SqlError> read_stats(const Row& row) {
  MonitorStats s;
  ColumnReader read(row);
  read(0, s.files_discovered)(1, s.files_sending)(2, s.files_enqueued)(3, s.files_uploaded);
  read(4, s.files_failed)(5, s.files_ignored)(6, s.files_preparing)(7, s.bytes_uploaded);
  read(8, s.bytes_discovered)(9, s.bytes_ignored)(10, s.bytes_enqueued)(11, s.bytes_sending);
  read(12, s.bytes_failed)(13, s.bytes_preparing);
  if (read.error()) return std::unexpected(*read.error());
  return s;
}

}  // namespace

// The order of the assignments is the order of the keys in the output, because `ordered_json`
// keeps insertion order.
void to_json(nlohmann::ordered_json& j, const MonitorStats& s) {
  j = nlohmann::ordered_json::object();
  j["files_discovered"] = s.files_discovered;
  j["files_sending"] = s.files_sending;
  j["files_enqueued"] = s.files_enqueued;
  j["files_uploaded"] = s.files_uploaded;
  j["files_failed"] = s.files_failed;
  j["files_ignored"] = s.files_ignored;
  j["files_preparing"] = s.files_preparing;
  j["bytes_uploaded"] = s.bytes_uploaded;
  j["bytes_discovered"] = s.bytes_discovered;
  j["bytes_ignored"] = s.bytes_ignored;
  j["bytes_enqueued"] = s.bytes_enqueued;
  j["bytes_sending"] = s.bytes_sending;
  j["bytes_failed"] = s.bytes_failed;
  j["bytes_preparing"] = s.bytes_preparing;
}

// Asks for a live monitoring before summing, since the statistics statement never looks at
// `deleted_at` and would add up whatever counts a removed monitoring still has.
std::expected<MonitorStats, std::string> get_monitor_stats(std::string_view target_id) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());

  // EXISTS yields a row in either case, so an error here is a failed query and not a missing
  // monitoring.
  auto live = (*conn)->query_scalar<bool>(
      "SELECT EXISTS(SELECT 1 FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL)",
      {target_id});
  if (!live) {
    telemetry::error(
        kTarget, "[Database] - erro ao verificar se há monitoramento",
        {{"target_id", target_id}, telemetry::error_field("error", live.error().text())});
    return std::unexpected(fmt::format("Erro ao verificar monitoramento: {}", live.error().text()));
  }
  if (!*live) {
    telemetry::debug(
        kTarget, "[Database] - target não tem monitoramento configurado, retornando stats zeradas",
        {{"target_id", target_id}});
    // A successful result: the caller can't tell it from a live monitoring that has found no files
    // yet.
    return MonitorStats{};
  }

  // The three joined parts are aggregates without GROUP BY, one row each, so the join gives
  // exactly one row even when the target has no counts. The sums over no rows are NULL then, and
  // COALESCE makes them 0.
  auto stats = (*conn)->query_row<MonitorStats>(target_stats_sql(), {target_id}, read_stats);
  if (!stats) {
    telemetry::error(
        kTarget, "[Database] - deu erro ao calcular stats",
        {{"target_id", target_id}, telemetry::error_field("error", stats.error().text())});
    return std::unexpected(fmt::format("Erro ao calcular stats: {}", stats.error().text()));
  }
  return *stats;
}

// Unlike the single-target query, this one checks no monitoring: every target with rows in the
// counts table contributes.
std::expected<MonitorStats, std::string> get_all_monitor_stats() {
  auto conn = checkout_for_operation(kTarget, "get_all_monitor_stats");
  if (!conn) return std::unexpected(conn.error().text());
  auto stats = (*conn)->query_row<MonitorStats>(all_stats_sql(), {}, read_stats);
  if (!stats) {
    telemetry::error(kTarget, "[Database] - deu erro ao calcular todas as stats",
                     {telemetry::error_field("error", stats.error().text())});
    return std::unexpected(fmt::format("Erro ao calcular stats: {}", stats.error().text()));
  }
  return *stats;
}

std::expected<ActiveUploads, std::string> get_all_active_uploads() {
  auto conn = checkout_for_operation(kTarget, "get_all_active_uploads");
  if (!conn) return std::unexpected(conn.error().text());
  // With 2 uploading, 1 retrying, 4 pending, 1 preparing and 90 done, this gives 3 sending and 5
  // waiting. When no row is unfinished, both sums are NULL and COALESCE turns them into 0. A new
  // active status has to be added to its CASE and to the WHERE list.
  auto counts = (*conn)->query_row<ActiveUploads>(
      "SELECT COALESCE(SUM(CASE WHEN status IN ('uploading', 'retrying') THEN 1 ELSE 0 END), 0),\n"
      "       COALESCE(SUM(CASE WHEN status IN ('pending', 'preparing') THEN 1 ELSE 0 END), 0)\n"
      // Same sums: the status index then visits the unfinished rows only, not every finished
      // upload the tray's every-second count would otherwise walk.
      "FROM uploads WHERE status IN ('uploading', 'retrying', 'pending', 'preparing')",
      {}, [](const Row& r) -> std::expected<ActiveUploads, SqlError> {
        ActiveUploads a;
        ColumnReader read(r);
        read(0, a.sending)(1, a.waiting);
        if (read.error()) return std::unexpected(*read.error());
        return a;
      });
  if (!counts) {
    telemetry::error(kTarget, "[Database] - deu erro ao contar uploads ativos",
                     {telemetry::error_field("error", counts.error().text())});
    return std::unexpected(fmt::format("Erro ao contar uploads ativos: {}", counts.error().text()));
  }
  return *counts;
}

}  // namespace tovrel::database::repositories
