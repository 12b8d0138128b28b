/*
 * Opens, resumes, closes and reports upload sessions in SQLite. A new session row holds just an id
 * and a start; closing it works the totals out of its `upload_metrics` rows, stores them in the
 * session row and then rebuilds the per-target rows from the same metrics. An open session is one
 * whose `ended_at` is NULL, and starting, the active lookup and the orphan close all rest on that
 * test. Query rows reach the records by column position through the read_ functions, so each
 * SELECT and its reader must change together.
 */
#include "database/repositories/upload_sessions.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"
#include "shared/uuid.hpp"

namespace tovrel::database::repositories::upload_sessions {
namespace {

// The column order is the one read_session reads by position, 0 to 12. kSessionColumns and the
// first thirteen columns of kSessionList must keep the same order.
constexpr std::string_view kSession =
    "SELECT id, started_at, ended_at, duration_ms,\n"
    "            total_files_uploaded, total_files_failed, total_bytes_uploaded,\n"
    "            avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec,\n"
    "            avg_workers, min_workers, max_workers\n"
    "     FROM upload_sessions\n"
    "     WHERE id = ?1";

// Ten columns, in the order read_target expects. The rows exist once close_session has written
// them, so an open session usually lists no targets here.
constexpr std::string_view kTargets =
    "SELECT id, session_id, target_id, target_name,\n"
    "              files_uploaded, files_failed, bytes_uploaded,\n"
    "              avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec\n"
    "       FROM upload_session_targets\n"
    "       WHERE session_id = ?1\n"
    "       ORDER BY bytes_uploaded DESC";

// The columns of kSession on their own, for a query that picks its row by another condition than
// the id.
constexpr std::string_view kSessionColumns =
    "id, started_at, ended_at, duration_ms, total_files_uploaded, total_files_failed, "
    "total_bytes_uploaded, avg_speed_bytes_per_sec, min_speed_bytes_per_sec, "
    "max_speed_bytes_per_sec, avg_workers, min_workers, max_workers";

// The list counts a session's targets in `upload_metrics`, not in its per-target rows.
constexpr std::string_view kSessionList =
    "SELECT us.id, us.started_at, us.ended_at, COALESCE(us.duration_ms, 0), "
    "us.total_files_uploaded, us.total_files_failed, us.total_bytes_uploaded, "
    "us.avg_speed_bytes_per_sec, us.min_speed_bytes_per_sec, us.max_speed_bytes_per_sec, "
    "us.avg_workers, us.min_workers, us.max_workers, "
    "(SELECT COUNT(DISTINCT um.target_id) FROM upload_metrics um WHERE um.session_id = us.id) "
    "FROM upload_sessions us ORDER BY us.started_at DESC LIMIT ?1";

// The LEFT JOIN keeps metrics whose target has no `targets` row, and the id then stands in for the
// name. AVG is a plain mean over uploads, not weighted by size: speeds of 10 and 30 give 20
// however many bytes each moved. `sat_sum` is not an SQLite built-in, so the connection must have
// it registered.
constexpr std::string_view kTargetMetrics =
    "SELECT um.target_id, COALESCE(t.name, um.target_id), "
    "COUNT(CASE WHEN um.status = 'success' THEN 1 END), "
    "COUNT(CASE WHEN um.status = 'failed' THEN 1 END), "
    "sat_sum(um.bytes_uploaded) AS total_bytes, AVG(um.speed_bytes_per_sec), "
    "MIN(um.speed_bytes_per_sec), MAX(um.speed_bytes_per_sec), "
    "COUNT(DISTINCT um.session_id) "
    "FROM upload_metrics um LEFT JOIN targets t ON um.target_id = t.id "
    "GROUP BY um.target_id ORDER BY total_bytes DESC LIMIT ?1";

// Shared by the three list reads here: a session's targets, the session history and the target
// metrics.
const ListTexts kUploadSessionListTexts{.prepare = "Erro ao preparar query: {}",
                                        .run = "Erro ao executar query: {}",
                                        .collect = "Erro ao ler linha: {}"};

// Any count above zero makes start_or_resume_session resume instead of insert.
constexpr std::string_view kCountOpen =
    "SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL";
// Columns left out take their table defaults; a NULL `ended_at` is what keeps the new row open.
constexpr std::string_view kInsertSession =
    "INSERT INTO upload_sessions (id, started_at) VALUES (?1, ?2)";
// Ordering `started_at` as text matches time order because the stamps are written year first with
// fixed widths.
constexpr std::string_view kNewestOpen =
    "SELECT id FROM upload_sessions WHERE ended_at IS NULL ORDER BY started_at DESC LIMIT 1";

// Whole milliseconds from the row's start to ?1, rounded to the nearest; NULL when the start
// cannot be read as a time.
const std::string kDuration =
    "CAST(ROUND((julianday(?1) - julianday(started_at)) * 86400000) AS INTEGER)";

// ?1 is the end time, used inside kDuration, and ?2 the session id, used twice. With no GROUP BY
// the query yields one row even for a session without metrics: both counts 0, bytes 0 through
// COALESCE, and the three speeds NULL. Half a day between start and end is 0.5 * 86400000 =
// 43200000 ms.
const std::string kAggregates =
    "SELECT (SELECT " + kDuration +
    " FROM upload_sessions WHERE id = ?2),\n"
    "       COUNT(CASE WHEN status = 'success' THEN 1 END),\n"
    "       COUNT(CASE WHEN status = 'failed' THEN 1 END),\n"
    "       COALESCE(sat_sum(bytes_uploaded), 0),\n"
    "       AVG(speed_bytes_per_sec), MIN(speed_bytes_per_sec), MAX(speed_bytes_per_sec)\n"
    "FROM upload_metrics WHERE session_id = ?2";

// The twelve values are bound by position in close_session. The condition tests the id alone, so
// closing a session again overwrites its end and totals.
constexpr std::string_view kCloseSession =
    "UPDATE upload_sessions SET ended_at = ?1, duration_ms = ?2, total_files_uploaded = ?3,\n"
    "       total_files_failed = ?4, total_bytes_uploaded = ?5, avg_speed_bytes_per_sec = ?6,\n"
    "       min_speed_bytes_per_sec = ?7, max_speed_bytes_per_sec = ?8, avg_workers = ?9,\n"
    "       min_workers = ?10, max_workers = ?11\n"
    "WHERE id = ?12";

// Builds one row per target that has metrics in the session; a target without any gets none. The
// name is copied at closing time, as '' when the target has no row, unlike kTargetMetrics, which
// falls back to the id. REPLACE acts on a unique key conflict, so replacing earlier rows depends
// on such a key in the table.
constexpr std::string_view kReplaceTargets =
    "INSERT OR REPLACE INTO upload_session_targets\n"
    "    (session_id, target_id, target_name, files_uploaded, files_failed, bytes_uploaded,\n"
    "     avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec)\n"
    "SELECT m.session_id, m.target_id,\n"
    "       COALESCE((SELECT t.name FROM targets t WHERE t.id = m.target_id LIMIT 1), ''),\n"
    "       COUNT(CASE WHEN m.status = 'success' THEN 1 END),\n"
    "       COUNT(CASE WHEN m.status = 'failed' THEN 1 END),\n"
    "       sat_sum(m.bytes_uploaded),\n"
    "       AVG(m.speed_bytes_per_sec), MIN(m.speed_bytes_per_sec), MAX(m.speed_bytes_per_sec)\n"
    "FROM upload_metrics m WHERE m.session_id = ?1\n"
    "GROUP BY m.session_id, m.target_id";

// ?1 serves as both the stored end and the end of the duration, while `started_at` is read from
// each updated row, so every session gets its own length.
const std::string kCloseOrphans =
    "UPDATE upload_sessions SET ended_at = ?1, duration_ms = " + kDuration +
    " WHERE ended_at IS NULL";

// The one row of kAggregates. The optionals are the columns that can be NULL there; the counts and
// bytes cannot be.
struct Aggregates {
  // Empty when the start cannot be read as a time or no session has the id; it is then stored as
  // NULL.
  std::optional<std::int64_t> duration_ms;
  std::int64_t uploaded = 0;
  std::int64_t failed = 0;
  std::int64_t bytes = 0;
  // Empty, like the other two speeds, when no metric row of the session has a speed.
  std::optional<double> avg_speed;
  std::optional<double> min_speed;
  std::optional<double> max_speed;
};

// Reads the columns in SELECT order and checks for an error once, after the whole chain. The other
// readers here work the same way.
std::expected<Aggregates, SqlError> read_aggregates(const Row& row) {
  Aggregates a;
  ColumnReader read(row);
  read(0, a.duration_ms)(1, a.uploaded)(2, a.failed)(3, a.bytes)(4, a.avg_speed)(5, a.min_speed)(
      6, a.max_speed);
  if (read.error()) return std::unexpected(*read.error());
  return a;
}

// Reads columns 0 to 12 only, so read_summary can use it on a row that carries one more.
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

// Takes the session part through read_session, then the target count from column 13, the one
// kSessionList adds. The activity flag is derived from the missing end, not read from a column.
std::expected<UploadSessionSummary, SqlError> read_summary(const Row& row) {
  auto session = read_session(row);
  if (!session) return std::unexpected(std::move(session.error()));
  UploadSessionSummary s{.session = std::move(*session)};
  if (auto count = row.get<std::int64_t>(13); count) {
    s.target_count = *count;
  } else {
    return std::unexpected(std::move(count.error()));
  }
  s.is_active = !s.session.ended_at;
  return s;
}

// The session count in column 8 is of distinct sessions, so several uploads of a target in one
// session count once.
std::expected<UploadTargetMetricsSummary, SqlError> read_target_metrics(const Row& row) {
  UploadTargetMetricsSummary m;
  ColumnReader read(row);
  read(0, m.target_id)(1, m.target_name)(2, m.total_files_uploaded)(3, m.total_files_failed)(
      4, m.total_bytes_uploaded)(5, m.avg_speed_bytes_per_sec)(6, m.min_speed_bytes_per_sec)(
      7, m.max_speed_bytes_per_sec)(8, m.session_count);
  if (read.error()) return std::unexpected(*read.error());
  return m;
}

}  // namespace

// Rebuilds the session's object key by key, because an ordered object can only place `is_active`
// in the middle if it is added while the keys are copied.
nlohmann::ordered_json UploadSessionSummary::to_json() const {
  // The session's own keys, with `is_active` after the duration and the count at the end.
  nlohmann::ordered_json fields = session.to_json();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, value] : fields.items()) {
    // An open session shows 0 here, where the session's own JSON shows an absent duration. The
    // other values can be moved out since `fields` is a local copy.
    out[key] = key == "duration_ms" ? nlohmann::ordered_json(session.duration_ms.value_or(0))
                                    : std::move(value);
    if (key == "duration_ms") out["is_active"] = is_active;
  }
  out["target_count"] = target_count;
  return out;
}

nlohmann::ordered_json UploadTargetMetricsSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target_id"] = target_id;
  out["target_name"] = target_name;
  out["total_files_uploaded"] = total_files_uploaded;
  out["total_files_failed"] = total_files_failed;
  out["total_bytes_uploaded"] = total_bytes_uploaded;
  out["avg_speed_bytes_per_sec"] = shared::nullable(avg_speed_bytes_per_sec);
  out["min_speed_bytes_per_sec"] = shared::nullable(min_speed_bytes_per_sec);
  out["max_speed_bytes_per_sec"] = shared::nullable(max_speed_bytes_per_sec);
  out["session_count"] = session_count;
  return out;
}

// UploadSessionSummary::to_json walks these keys in this order and places `is_active` right after
// "duration_ms"; without that key the flag would be missing from its output.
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

// Reads the session and then its targets on the same connection. The outer result tells of a
// failed query, the inner optional of an id without a row.
std::expected<std::optional<SessionDetails>, std::string> get_upload_session_details(
    std::string_view session_id) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto session = (*conn)->query_optional<UploadSession>(kSession, {session_id}, read_session);
  if (!session) return std::unexpected("Erro ao buscar sessão: " + session.error().text());
  // An unknown id is a success with nothing in it, and the targets are not queried.
  if (!*session) return std::optional<SessionDetails>{};
  auto targets = list_rows<UploadSessionTarget>(**conn, kTargets, {session_id}, read_target,
                                                kUploadSessionListTexts);
  if (!targets) return std::unexpected(std::move(targets.error()));
  return std::optional<SessionDetails>(SessionDetails{std::move(**session), std::move(*targets)});
}

std::expected<std::string, std::string> start_or_resume_session(std::string_view now) {
  auto pool = get_pool();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return start_or_resume_session(*pool, now);
}

// Counts the open sessions first: with none it inserts a new row, otherwise it answers the newest.
// Given open sessions from 10:00 and 11:00 it returns the one from 11:00 and leaves the other
// open.
std::expected<std::string, std::string> start_or_resume_session(const PoolHandle& pool,
                                                                std::string_view now) {
  auto conn = checkout_or_text(pool);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto open = (*conn)->query_scalar<std::int64_t>(kCountOpen);
  if (!open) return fail("Erro ao verificar sessão ativa: ", open.error().text());
  if (*open == 0) {
    // The id is made here, so it can be returned without reading the inserted row back.
    std::string id = shared::new_uuid_v4();
    if (auto made = (*conn)->execute(kInsertSession, {id, now}); !made) {
      return fail("Erro ao criar sessão: ", made.error().text());
    }
    return id;
  }
  // `now` plays no part when resuming; the session keeps its first start.
  auto id = (*conn)->query_scalar<std::string>(kNewestOpen);
  if (!id) return fail("Erro ao obter sessão ativa: ", id.error().text());
  return std::move(*id);
}

std::expected<void, std::string> close_session(std::string_view session_id,
                                               std::string_view ended_at,
                                               const std::vector<std::size_t>& worker_snapshots) {
  auto pool = get_pool();
  if (!pool) return std::unexpected(std::move(pool.error()));
  return close_session(*pool, session_id, ended_at, worker_snapshots);
}

// Works out the worker figures, then reads the totals, updates the session row and writes the
// target rows, all on one connection. Samples of 2, 4 and 3 workers give an average of 3.0, a
// minimum of 2 and a maximum of 4.
std::expected<void, std::string> close_session(const PoolHandle& pool, std::string_view session_id,
                                               std::string_view ended_at,
                                               const std::vector<std::size_t>& worker_snapshots) {
  std::optional<double> avg_workers;
  std::optional<std::int64_t> min_workers;
  std::optional<std::int64_t> max_workers;
  // Without samples there would be a division by zero and a read through the end iterator, so the
  // three figures stay empty.
  if (!worker_snapshots.empty()) {
    // The 0.0 start value makes the sum run in double rather than in an integer type.
    const double sum = std::accumulate(worker_snapshots.begin(), worker_snapshots.end(), 0.0);
    avg_workers = sum / static_cast<double>(worker_snapshots.size());
    const auto [lo, hi] = std::minmax_element(worker_snapshots.begin(), worker_snapshots.end());
    min_workers = static_cast<std::int64_t>(*lo);
    max_workers = static_cast<std::int64_t>(*hi);
  }

  // Taken only now, so the connection is not held during the sums above.
  auto conn = checkout_or_text(pool);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The same `ended_at` goes into the duration here and into the row below, which keeps the stored
  // end and length in agreement.
  auto totals =
      (*conn)->query_row<Aggregates>(kAggregates, {ended_at, session_id}, read_aggregates);
  if (!totals) return fail("Erro ao calcular agregados: ", totals.error().text());
  const Aggregates& a = *totals;
  if (auto closed =
          (*conn)->execute(kCloseSession, {ended_at, a.duration_ms, a.uploaded, a.failed, a.bytes,
                                           a.avg_speed, a.min_speed, a.max_speed, avg_workers,
                                           min_workers, max_workers, session_id});
      !closed) {
    return fail("Erro ao encerrar sessão: ", closed.error().text());
  }
  // The target rows come from the metrics again, not from the totals above.
  if (auto targets = (*conn)->execute(kReplaceTargets, {session_id}); !targets) {
    return fail("Erro ao atualizar targets: ", targets.error().text());
  }
  return {};
}

// Unlike close_session it writes no totals, worker figures or target rows; those columns keep what
// they held. Zero open sessions is a success that answers 0.
std::expected<std::int64_t, std::string> close_orphan_sessions(std::string_view ended_at) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto closed = (*conn)->execute(kCloseOrphans, {ended_at});
  if (!closed) return fail("Erro ao encerrar sessões órfãs: ", closed.error().text());
  return *closed;
}

// The session and its targets go out as a two-element array, in the order of the pair; a session
// without targets still has an empty array in second place.
nlohmann::ordered_json session_details_json(const std::optional<SessionDetails>& details) {
  if (!details) return nullptr;
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const auto& t : details->second) targets.push_back(t.to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.push_back(details->first.to_json());
  out.push_back(std::move(targets));
  return out;
}

// The limit goes to SQLite as it is: 0 gives an empty list and a negative one means no limit.
std::expected<std::vector<UploadSessionSummary>, std::string> get_upload_sessions(
    std::int64_t limit) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return list_rows<UploadSessionSummary>(**conn, kSessionList, {limit}, read_summary,
                                         kUploadSessionListTexts);
}

// Picks the same session start_or_resume_session would resume, but never creates one.
std::expected<std::optional<UploadSession>, std::string> get_active_upload_session() {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const std::string sql = fmt::format(
      "SELECT {} FROM upload_sessions WHERE ended_at IS NULL ORDER BY started_at DESC LIMIT 1",
      kSessionColumns);
  auto session = (*conn)->query_optional<UploadSession>(sql, {}, read_session);
  if (!session) return fail("Erro ao buscar sessão: ", session.error().text());
  return std::move(*session);
}

// The limit cuts the list after sorting by bytes, so the targets with the fewest bytes drop out
// first.
std::expected<std::vector<UploadTargetMetricsSummary>, std::string> get_upload_target_metrics(
    std::int64_t limit) {
  auto conn = checkout_or_text();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return list_rows<UploadTargetMetricsSummary>(**conn, kTargetMetrics, {limit}, read_target_metrics,
                                               kUploadSessionListTexts);
}

}  // namespace tovrel::database::repositories::upload_sessions
