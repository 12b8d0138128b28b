/*
 * Keeps upload sessions and the per-target counters recorded under them. Recording calls obtain
 * the active session, which is replaced once it has been idle too long, refresh its activity time
 * and then add their numbers to one metrics row per session and target. The reading side sums
 * those rows per target or per session and derives speed and duration in code. Functions check out
 * their own connections and some call each other while holding one, so a single call can occupy
 * two at once.
 */
#include "database/repositories/sessions.hpp"

#include <chrono>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"
#include "shared/uuid.hpp"

namespace tovrel::database::repositories {
namespace {

// An unset clock means the real time; a set one lets the caller fix the time.
shared::Clock::time_point now_of(const SessionClock& clock) {
  return clock ? clock() : shared::Clock::now();
}

// If several rows are active, the one started last is the current session and the others stay
// untouched here. The column order is what read_session expects.
constexpr std::string_view kActiveSession =
    "SELECT id, started_at, ended_at, is_active, last_activity_at, inactivity_timeout_minutes "
    "FROM sessions WHERE is_active = 1 ORDER BY started_at DESC LIMIT 1";

// The fractional idle minutes of SQLite's julianday; a time it cannot read never matches.
constexpr std::string_view kCloseInactive =
    "UPDATE sessions SET ended_at = ?1, is_active = 0 WHERE is_active = 1 AND "
    "(julianday(?1) - julianday(last_activity_at)) * 24 * 60 > inactivity_timeout_minutes";

// The upsert relies on a unique key over session_id and target_id. The first report inserts the
// row and later ones add to it: 10 discovered followed by 5 leaves 15. sat_add and the sat_sum
// used further down are not SQLite built-ins, so the connection has to provide them.
constexpr std::string_view kRecordDiscovered =
    "INSERT INTO session_metrics (session_id, target_id, files_discovered, files_ignored) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(session_id, target_id) DO UPDATE SET "
    "files_discovered = sat_add(files_discovered, excluded.files_discovered), "
    "files_ignored = sat_add(files_ignored, excluded.files_ignored), "
    "updated_at = CURRENT_TIMESTAMP";

// The SET expressions see the stored row, so the speed is the new totals' quotient.
constexpr std::string_view kRecordUpload =
    "INSERT INTO session_metrics (session_id, target_id, photos_uploaded, videos_uploaded, "
    "bytes_transferred, total_upload_time_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(session_id, target_id) DO UPDATE SET "
    "photos_uploaded = sat_add(photos_uploaded, excluded.photos_uploaded), "
    "videos_uploaded = sat_add(videos_uploaded, excluded.videos_uploaded), "
    "bytes_transferred = sat_add(bytes_transferred, excluded.bytes_transferred), "
    "total_upload_time_ms = sat_add(total_upload_time_ms, excluded.total_upload_time_ms), "
    "avg_speed_bytes_per_sec = CASE "
    "WHEN sat_add(total_upload_time_ms, excluded.total_upload_time_ms) > 0 "
    "THEN sat_add(bytes_transferred, excluded.bytes_transferred) * 1000.0 / "
    "sat_add(total_upload_time_ms, excluded.total_upload_time_ms) ELSE NULL END, "
    "updated_at = CURRENT_TIMESTAMP";

// The left join keeps metrics whose target no longer exists, showing the target id in place of the
// name. Columns 2 to 8 are the seven sums in the order read_totals reads them, and 9 is the
// session count. SQLite treats a negative LIMIT as no limit.
constexpr std::string_view kTargetMetrics =
    "SELECT sm.target_id, COALESCE(t.name, sm.target_id), "
    "sat_sum(sm.photos_uploaded), sat_sum(sm.videos_uploaded), sat_sum(sm.files_discovered), "
    "sat_sum(sm.files_ignored), sat_sum(sm.files_failed), sat_sum(sm.bytes_transferred) AS total_bytes, "
    "sat_sum(sm.total_upload_time_ms), COUNT(DISTINCT sm.session_id) "
    "FROM session_metrics sm LEFT JOIN targets t ON sm.target_id = t.id "
    "GROUP BY sm.target_id ORDER BY total_bytes DESC LIMIT ?1";

// Starts from sessions, so one without metrics is still listed; its sums would be NULL, which
// COALESCE turns into 0. The seven sums sit in columns 4 to 10 and the target count in 11.
constexpr std::string_view kRecentSessions =
    "SELECT s.id, s.started_at, s.ended_at, s.is_active, "
    "COALESCE(sat_sum(sm.photos_uploaded), 0), COALESCE(sat_sum(sm.videos_uploaded), 0), "
    "COALESCE(sat_sum(sm.files_discovered), 0), COALESCE(sat_sum(sm.files_ignored), 0), "
    "COALESCE(sat_sum(sm.files_failed), 0), COALESCE(sat_sum(sm.bytes_transferred), 0), "
    "COALESCE(sat_sum(sm.total_upload_time_ms), 0), COUNT(DISTINCT sm.target_id) "
    "FROM sessions s LEFT JOIN session_metrics sm ON sm.session_id = s.id "
    "GROUP BY s.id ORDER BY s.started_at DESC LIMIT ?1";

const ListTexts kSessionListTexts{.prepare = "Erro ao preparar query: {}",
                                  .run = "Erro ao executar query: {}",
                                  .collect = "Erro ao ler linha: {}"};

std::expected<Session, SqlError> read_session(const Row& row) {
  Session s;
  ColumnReader read(row);
  std::int64_t active = 0;
  read(0, s.id)(1, s.started_at)(2, s.ended_at)(3, active)(4, s.last_activity_at)(
      5, s.inactivity_timeout_minutes);
  if (read.error()) return std::unexpected(*read.error());
  // Only a stored 1 counts as active.
  s.is_active = active == 1;
  return s;
}

// Works in whole minutes, cut off rather than rounded, so it is slightly more lenient than
// kCloseInactive. With a timeout of 15, an idle time of 15 minutes 30 seconds gives 15 > 15 here
// and the session lives on, while the SQL compares 15.5 > 15 and closes it. An unreadable activity
// time never expires a session.
bool has_expired(const Session& session, shared::Clock::time_point now) {
  const auto last = shared::parse_db_timestamp(session.last_activity_at);
  if (!last) return false;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *last).count();
  return minutes > session.inactivity_timeout_minutes;
}

// Seven sums from column `first` on, and their speed.
std::optional<SqlError> read_totals(const Row& row, int first, MetricTotals& t) {
  ColumnReader read(row);
  read(first, t.total_photos)(first + 1, t.total_videos)(first + 2, t.total_discovered)(
      first + 3, t.total_ignored)(first + 4, t.total_failed)(first + 5, t.total_bytes)(
      first + 6, t.total_time_ms);
  // Speed comes from the summed bytes and time, not from the stored avg_speed_bytes_per_sec, so it
  // is weighted over all rows: 3,000,000 bytes in 1,500 ms give 2,000,000 bytes per second.
  // Without any time it stays absent, which also avoids a division by zero. Converting to double
  // first keeps the multiplication by 1000 from overflowing an integer.
  if (t.total_time_ms > 0) {
    t.avg_speed =
        static_cast<double>(t.total_bytes) * 1000.0 / static_cast<double>(t.total_time_ms);
  }
  return read.error();
}

std::expected<TargetMetricsSummary, SqlError> read_target_metrics(const Row& row) {
  TargetMetricsSummary m;
  ColumnReader read(row);
  read(0, m.target_id)(1, m.target_name)(9, m.session_count);
  if (read.error()) return std::unexpected(*read.error());
  // read_totals answers an error or nothing, so a set value means failure here, the reverse of the
  // expected results around it.
  if (auto bad = read_totals(row, 2, m.totals)) return std::unexpected(std::move(*bad));
  return m;
}

// Milliseconds between the two stored times: 10:00:00 to 10:01:30 gives 90000. A session that has
// not ended, or a time that cannot be parsed, gives 0, so 0 does not prove an empty session.
std::int64_t duration_between(const std::string& started_at,
                              const std::optional<std::string>& ended_at) {
  if (!ended_at) return 0;
  const auto start = shared::parse_db_timestamp(started_at);
  const auto end = shared::parse_db_timestamp(*ended_at);
  if (!start || !end) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
}

std::expected<SessionSummary, SqlError> read_summary(const Row& row) {
  SessionSummary s;
  std::int64_t active = 0;
  ColumnReader read(row);
  read(0, s.id)(1, s.started_at)(2, s.ended_at)(3, active)(11, s.target_count);
  if (read.error()) return std::unexpected(*read.error());
  if (auto bad = read_totals(row, 4, s.totals)) return std::unexpected(std::move(*bad));
  s.is_active = active == 1;
  s.duration_ms = duration_between(s.started_at, s.ended_at);
  return s;
}

// The steps every recording shares: the current session, a connection, the activity (on a
// connection of its own), then `sql` with the session id as ?1 and `values` after it.
std::expected<void, std::string> record_into_session(const SessionClock& clock,
                                                     std::string_view sql, Params values,
                                                     std::string_view failure) {
  // May close an expired session and open a new one, so the numbers land in the session that is
  // current now. Its connections are released before the next checkout.
  auto session = get_or_create_active_session(clock);
  if (!session) return std::unexpected(std::move(session.error()));
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  // Runs while conn is held, hence the second connection. It is a separate write: if it fails, no
  // metrics are recorded, but if the metrics statement fails afterwards, the refreshed activity
  // time stays.
  if (auto touched = update_session_activity(session->id, clock); !touched) {
    return std::unexpected(std::move(touched.error()));
  }
  // Shifts the caller's values by one, so the first of them, the target id, becomes ?2 as both
  // recording statements expect.
  values.insert(values.begin(), SqlValue(session->id));
  if (auto done = conn->get().execute(sql, values); !done)
    return fail(failure, done.error().text());
  return {};
}

}  // namespace

nlohmann::ordered_json Session::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["started_at"] = started_at;
  out["ended_at"] = shared::nullable(ended_at);
  out["is_active"] = is_active;
  out["last_activity_at"] = last_activity_at;
  out["inactivity_timeout_minutes"] = inactivity_timeout_minutes;
  return out;
}

// Writes into the caller's object instead of nesting one, so the totals appear among the summary's
// own keys at the point of the call.
void MetricTotals::write(nlohmann::ordered_json& out) const {
  out["total_photos"] = total_photos;
  out["total_videos"] = total_videos;
  out["total_discovered"] = total_discovered;
  out["total_ignored"] = total_ignored;
  out["total_failed"] = total_failed;
  out["total_bytes"] = total_bytes;
  out["total_time_ms"] = total_time_ms;
  out["avg_speed"] = shared::nullable(avg_speed);
}

nlohmann::ordered_json SessionSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["started_at"] = started_at;
  out["ended_at"] = shared::nullable(ended_at);
  out["duration_ms"] = duration_ms;
  out["is_active"] = is_active;
  totals.write(out);
  out["target_count"] = target_count;
  return out;
}

nlohmann::ordered_json TargetMetricsSummary::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target_id"] = target_id;
  out["target_name"] = target_name;
  totals.write(out);
  out["session_count"] = session_count;
  return out;
}

// Does not look for a session that is already active; get_or_create_active_session does that
// before calling. The answer is built from the inserted values rather than read back.
std::expected<Session, std::string> create_new_session(const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  const std::string id = shared::new_uuid_v4();
  const std::string now = shared::format_db_timestamp(now_of(clock));
  // ?2 is bound once and used twice, so a new session starts with its activity time equal to its
  // start. The 15 stored here and the constant in the returned Session describe the same timeout
  // and must be changed together.
  auto done = conn->get().execute(
      "INSERT INTO sessions (id, started_at, is_active, last_activity_at, "
      "inactivity_timeout_minutes) VALUES (?1, ?2, 1, ?2, 15)",
      {id, now});
  if (!done) return std::unexpected("Erro ao criar sessão: " + done.error().text());
  return Session{id, now, std::nullopt, true, now, kSessionInactivityTimeoutMinutes};
}

// The number of changed rows is not looked at, so an unknown session id succeeds without writing
// anything.
std::expected<void, std::string> update_session_activity(std::string_view session_id,
                                                         const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto done = conn->get().execute("UPDATE sessions SET last_activity_at = ?1 WHERE id = ?2",
                                  {shared::format_db_timestamp(now_of(clock)), session_id});
  if (!done) return std::unexpected("Erro ao atualizar atividade: " + done.error().text());
  return {};
}

// Answers the current session if it is still within its timeout; otherwise closes it and creates
// another. The activity time is not refreshed here: that is left to update_session_activity.
std::expected<Session, std::string> get_or_create_active_session(const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(kActiveSession);
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().text());
  auto more = stmt->step();
  if (!more) return std::unexpected("Erro ao buscar sessão: " + more.error().text());
  if (!*more) return create_new_session(clock);
  auto session = read_session(stmt->row());
  if (!session) return std::unexpected("Erro ao buscar sessão: " + session.error().text());
  // Ends the read, so that the close below is not blocked by it without WAL.
  stmt->reset();

  // Read once, so the expiry test and the stored end time agree.
  const auto now = now_of(clock);
  if (!has_expired(*session, now)) return std::move(*session);

  // The first connection stays checked out until the operation ends.
  {
    // The block returns this connection before create_new_session takes its own, which keeps the
    // call at two connections instead of three.
    auto closer = checkout_connection();
    if (!closer) return std::unexpected(closer.error().text());
    // The end is the moment the expiry is noticed, not the last activity: a session last used at
    // 10:00 and found expired at 12:00 ends at 12:00, and its duration includes the idle time.
    auto closed =
        closer->get().execute("UPDATE sessions SET ended_at = ?1, is_active = 0 WHERE id = ?2",
                              {shared::format_db_timestamp(now), session->id});
    if (!closed) return std::unexpected("Erro ao encerrar sessão: " + closed.error().text());
  }
  return create_new_session(clock);
}

// Closes every overdue session in one statement and answers how many it closed. No replacement is
// created; the next recording call does that.
std::expected<std::int64_t, std::string> check_inactive_sessions(const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto closed = conn->get().execute(kCloseInactive, {shared::format_db_timestamp(now_of(clock))});
  if (!closed) return fail("Erro ao encerrar sessões: ", closed.error().text());
  return *closed;
}

// Only reads: a session past its timeout is still answered as active until one of the closing
// functions has run. No active session is an empty value, not an error.
std::expected<std::optional<Session>, std::string> get_active_session() {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(kActiveSession);
  if (!stmt) return fail("Erro ao preparar query: ", stmt.error().text());
  auto more = stmt->step();
  if (!more) return fail("Erro ao buscar sessão: ", more.error().text());
  if (!*more) return std::optional<Session>{};
  auto session = read_session(stmt->row());
  if (!session) return fail("Erro ao buscar sessão: ", session.error().text());
  return std::optional<Session>(std::move(*session));
}

std::expected<void, std::string> record_discovered_files(std::string_view target_id,
                                                         std::int64_t discovered,
                                                         std::int64_t ignored,
                                                         const SessionClock& clock) {
  return record_into_session(clock, kRecordDiscovered, {target_id, discovered, ignored},
                             "Erro ao registrar descobertas: ");
}

std::expected<void, std::string> record_upload_metrics(std::string_view target_id, bool is_photo,
                                                       std::int64_t bytes, std::int64_t duration_ms,
                                                       const SessionClock& clock) {
  // Each call records one file, and whatever is not a photo is counted as a video: the pair is 1
  // and 0, or 0 and 1.
  const std::int64_t photos = is_photo ? 1 : 0;
  return record_into_session(clock, kRecordUpload,
                             {target_id, photos, 1 - photos, bytes, duration_ms},
                             "Erro ao registrar métricas: ");
}

// Totals span all recorded sessions, with the targets that moved the most bytes first.
std::expected<std::vector<TargetMetricsSummary>, std::string> get_target_metrics(
    std::int64_t limit) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return list_rows<TargetMetricsSummary>(conn->get(), kTargetMetrics, {limit}, read_target_metrics,
                                         kSessionListTexts);
}

// Ordered by start time, newest first, with active and ended sessions alike.
std::expected<std::vector<SessionSummary>, std::string> get_recent_sessions(std::int64_t limit) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  return list_rows<SessionSummary>(conn->get(), kRecentSessions, {limit}, read_summary,
                                   kSessionListTexts);
}

}  // namespace tovrel::database::repositories
