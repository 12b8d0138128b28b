#include "database/repositories/sessions.hpp"

#include <chrono>

#include "database/repositories/common.hpp"
#include "shared/uuid.hpp"

namespace tovrel::database::repositories {
namespace {

shared::Clock::time_point now_of(const SessionClock& clock) {
  return clock ? clock() : shared::Clock::now();
}

std::expected<Session, SqlError> read_session(const Row& row) {
  Session s;
  ColumnReader read(row);
  std::int64_t active = 0;
  read(0, s.id)(1, s.started_at)(2, s.ended_at)(3, active)(4, s.last_activity_at)(
      5, s.inactivity_timeout_minutes);
  if (read.error()) return std::unexpected(*read.error());
  s.is_active = active == 1;
  return s;
}

bool has_expired(const Session& session, shared::Clock::time_point now) {
  const auto last = shared::parse_db_timestamp(session.last_activity_at);
  if (!last) return false;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - *last).count();
  return minutes > session.inactivity_timeout_minutes;
}

}  // namespace

std::expected<Session, std::string> create_new_session(const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  const std::string id = shared::new_uuid_v4();
  const std::string now = shared::format_db_timestamp(now_of(clock));
  auto done = conn->get().execute(
      "INSERT INTO sessions (id, started_at, is_active, last_activity_at, "
      "inactivity_timeout_minutes) VALUES (?1, ?2, 1, ?2, 15)",
      {id, now});
  if (!done) return std::unexpected("Erro ao criar sessão: " + done.error().text());
  return Session{id, now, std::nullopt, true, now, kSessionInactivityTimeoutMinutes};
}

std::expected<void, std::string> update_session_activity(std::string_view session_id,
                                                         const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto done = conn->get().execute("UPDATE sessions SET last_activity_at = ?1 WHERE id = ?2",
                                  {shared::format_db_timestamp(now_of(clock)), session_id});
  if (!done) return std::unexpected("Erro ao atualizar atividade: " + done.error().text());
  return {};
}

std::expected<Session, std::string> get_or_create_active_session(const SessionClock& clock) {
  auto conn = checkout_connection();
  if (!conn) return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, started_at, ended_at, is_active, last_activity_at, inactivity_timeout_minutes "
      "FROM sessions WHERE is_active = 1 ORDER BY started_at DESC LIMIT 1");
  if (!stmt) return std::unexpected("Erro ao preparar query: " + stmt.error().text());
  auto more = stmt->step();
  if (!more) return std::unexpected("Erro ao buscar sessão: " + more.error().text());
  if (!*more) return create_new_session(clock);
  auto session = read_session(stmt->row());
  if (!session) return std::unexpected("Erro ao buscar sessão: " + session.error().text());
  // Ends the read, so that the close below is not blocked by it without WAL.
  stmt->reset();

  const auto now = now_of(clock);
  if (!has_expired(*session, now)) return std::move(*session);

  // The first connection stays checked out until the operation ends.
  {
    auto closer = checkout_connection();
    if (!closer) return std::unexpected(closer.error().text());
    auto closed =
        closer->get().execute("UPDATE sessions SET ended_at = ?1, is_active = 0 WHERE id = ?2",
                              {shared::format_db_timestamp(now), session->id});
    if (!closed) return std::unexpected("Erro ao encerrar sessão: " + closed.error().text());
  }
  return create_new_session(clock);
}

}  // namespace tovrel::database::repositories
