/*
 * Checks the life of a usage session: opened on the first request, kept while there is activity,
 * and closed and replaced once idle for too long. Time comes from a clock passed into each call,
 * so the tests move it freely from one fixed start and compare exact stored timestamps. Results
 * are checked both in the returned value and in the database rows, since the two could differ.
 * Further tests cover failed statements, figures near the 64-bit limit, and calls made with no
 * database pool.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/sessions.hpp"
#include "shared/time.hpp"
#include "support/database/pool_slot.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

using namespace std::chrono_literals;

const shared::Clock::time_point kStart = *shared::parse_db_timestamp("2025-03-07 14:05:09");

// A clock frozen at `t`, so every reading within one call agrees.
SessionClock at(shared::Clock::time_point t) {
  return [t] { return t; };
}

class Sessions : public test::UserDbTest {
 protected:
  // A missing row gives an empty result, while a failed query also fails the test. `ended_at` is
  // read as optional because it is NULL while the session is open.
  std::optional<Session> stored(const std::string& id) {
    auto conn = db->conn();
    auto row = conn->query_optional<Session>(
        "SELECT id, started_at, ended_at, is_active, last_activity_at, "
        "inactivity_timeout_minutes FROM sessions WHERE id = ?1",
        {id}, [](const Row& r) -> std::expected<Session, SqlError> {
          Session s;
          s.id = *r.get<std::string>(0);
          s.started_at = *r.get<std::string>(1);
          s.ended_at = *r.get<std::optional<std::string>>(2);
          s.is_active = *r.get<std::int64_t>(3) == 1;
          s.last_activity_at = *r.get<std::string>(4);
          s.inactivity_timeout_minutes = *r.get<std::int64_t>(5);
          return s;
        });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  std::int64_t active_count() {
    auto conn = db->conn();
    return *conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE is_active = 1");
  }
};

TEST_F(Sessions, TheFirstRequestOpensASession) {
  auto session = get_or_create_active_session(at(kStart));
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->id.size(), 36u);
  EXPECT_EQ(session->started_at, "2025-03-07 14:05:09");
  EXPECT_EQ(session->last_activity_at, session->started_at);
  EXPECT_EQ(session->ended_at, std::nullopt);
  EXPECT_TRUE(session->is_active);
  EXPECT_EQ(session->inactivity_timeout_minutes, 15);
  // Reads the row as well, because the returned session alone would not prove that anything was
  // written.
  auto row = stored(session->id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->started_at, "2025-03-07 14:05:09");
  EXPECT_TRUE(row->is_active);
  EXPECT_EQ(row->inactivity_timeout_minutes, 15);
}

TEST_F(Sessions, ExpiresOnlyAfterMoreThanFifteenWholeMinutes) {
  struct Case {
    std::chrono::seconds since_activity;
    bool expired;
  };
  // Idle time is cut to whole minutes and must exceed 15: 15 min 59 s counts as 15 and keeps the
  // session, 16 min ends it. Negative idle time keeps it too.
  const std::vector<Case> cases{
      {0s, false},   {15min, false}, {15min + 59s, false},
      {16min, true}, {3h, true},     {-10min, false},  // clock set back
  };
  for (const auto& c : cases) {
    auto first = create_new_session(at(kStart));
    ASSERT_TRUE(first);
    auto found = get_or_create_active_session(at(kStart + c.since_activity));
    ASSERT_TRUE(found) << found.error();
    const auto label = std::to_string(c.since_activity.count()) + "s";
    if (c.expired) {
      EXPECT_NE(found->id, first->id) << label;
      EXPECT_EQ(found->started_at, shared::format_db_timestamp(kStart + c.since_activity)) << label;
      auto old = stored(first->id);
      ASSERT_TRUE(old);
      EXPECT_FALSE(old->is_active) << label;
      // The old session ends at the time of the request that found it expired, not at its last
      // activity.
      EXPECT_EQ(old->ended_at, shared::format_db_timestamp(kStart + c.since_activity)) << label;
    } else {
      EXPECT_EQ(found->id, first->id) << label;
      EXPECT_TRUE(stored(first->id)->is_active) << label;
    }
    EXPECT_EQ(active_count(), 1) << label;
    auto conn = db->conn();
    // Empties the table so that the next case finds just its own session and the count of one
    // stays meaningful.
    ASSERT_TRUE(conn->execute("DELETE FROM sessions"));
  }
}

TEST_F(Sessions, ActivityKeepsTheSessionOpen) {
  auto first = get_or_create_active_session(at(kStart));
  ASSERT_TRUE(first);
  ASSERT_TRUE(update_session_activity(first->id, at(kStart + 10min)));
  EXPECT_EQ(stored(first->id)->last_activity_at, "2025-03-07 14:15:09");
  // This is 25 minutes after the start but only 15 after the last activity at 14:15:09, so the
  // session is still open.
  auto later = get_or_create_active_session(at(kStart + 25min));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->id, first->id);
  // Fetching the session does not count as activity; the time changes through
  // `update_session_activity`.
  EXPECT_EQ(later->last_activity_at, "2025-03-07 14:15:09");
  // An unknown id is no error: the update simply matches no row.
  EXPECT_TRUE(update_session_activity("no-such-session", at(kStart)));
}

TEST_F(Sessions, AnotherTimeFormKeepsTheSession) {
  auto conn = db->conn();
  ASSERT_TRUE(
      conn->execute("INSERT INTO sessions (id, started_at, is_active, last_activity_at, "
                    "inactivity_timeout_minutes) VALUES ('s1', '2025-03-07 14:05:09', 1, "
                    "'2025-03-07T14:05:09+00:00', 15)"));
  // A day is far beyond the 15-minute timeout, yet the session stays: a last activity written with
  // "T" and an offset does not lead to expiry.
  auto found = get_or_create_active_session(at(kStart + 24h));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "s1");
}

TEST_F(Sessions, TheSessionStartedLastCountsAndItsOwnTimeoutApplies) {
  auto conn = db->conn();
  // Among the active rows "new" started last, at 12:00 against 10:00. "ended" started later still
  // but is inactive. After 30 idle minutes the 15-minute timeout of "old" would have passed, the
  // 60-minute one of "new" has not.
  ASSERT_TRUE(
      conn->execute_batch("INSERT INTO sessions (id, started_at, is_active, last_activity_at, "
                          "inactivity_timeout_minutes) VALUES "
                          "('old', '2025-03-07 10:00:00', 1, '2025-03-07 14:05:09', 15), "
                          "('new', '2025-03-07 12:00:00', 1, '2025-03-07 14:05:09', 60), "
                          "('ended', '2025-03-07 13:00:00', 0, '2025-03-07 14:05:09', 15);"));
  auto found = get_or_create_active_session(at(kStart + 30min));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "new");
  EXPECT_EQ(found->inactivity_timeout_minutes, 60);
}

TEST_F(Sessions, AFailedCloseOpensNoNewSession) {
  auto first = create_new_session(at(kStart));
  ASSERT_TRUE(first);
  {
    auto conn = db->conn();
    // The trigger makes each update of `is_active` fail, which blocks closing a session but not
    // inserting one.
    ASSERT_TRUE(
        conn->execute_batch("CREATE TRIGGER block_close BEFORE UPDATE OF is_active ON sessions "
                            "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
  }
  auto found = get_or_create_active_session(at(kStart + 1h));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "Erro ao encerrar sessão: blocked");
  EXPECT_TRUE(stored(first->id)->is_active);
  // The close has to succeed before a new session is inserted; otherwise two sessions could be
  // active at once.
  EXPECT_EQ(active_count(), 1);
}

TEST_F(Sessions, FailuresCarryTheirTexts) {
  auto conn = db->conn();
  ASSERT_TRUE(conn->execute_batch("DROP TABLE session_metrics; DROP TABLE sessions;"));
  EXPECT_EQ(get_or_create_active_session().error(),
            "Erro ao preparar query: no such table: sessions");
  EXPECT_EQ(create_new_session().error(), "Erro ao criar sessão: no such table: sessions");
  EXPECT_EQ(update_session_activity("s").error(),
            "Erro ao atualizar atividade: no such table: sessions");
}

// Sums that would leave 64 bits stop at the largest value, in a row and across sessions, and
// stay readable.
TEST_F(Sessions, HugeFiguresSaturateInsteadOfTurningIntoReals) {
  // SQLite turns an integer addition that overflows into a floating-point value, and its SUM fails
  // on integer overflow, so sums near this limit need care in both places.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(
      db->conn()->execute_batch("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'T')"));
  for (const auto& when : {kStart, kStart + 1h}) {  // the second falls in a new session
    for (int i = 0; i < 2; ++i) {
      // The second round adds kMax - 5 to kMax - 5, which passes the limit within one row. The
      // discovered files reach the limit with the first call.
      ASSERT_TRUE(record_upload_metrics("t", true, kMax - 5, kMax - 7, at(when)));
      ASSERT_TRUE(record_discovered_files("t", kMax, kMax, at(when)));
    }
  }
  // Three times "integer" shows that none of the sums was stored as a real.
  EXPECT_EQ(*db->conn()->query_scalar<std::string>(
                "SELECT typeof(bytes_transferred) || typeof(files_discovered) || "
                "typeof(total_upload_time_ms) FROM session_metrics LIMIT 1"),
            "integerintegerinteger");
  auto targets = get_target_metrics(10);
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->size(), 1u);
  const auto& t = targets->front().totals;
  EXPECT_EQ(t.total_bytes, kMax);
  EXPECT_EQ(t.total_time_ms, kMax);
  EXPECT_EQ(t.total_discovered, kMax);
  // Two uploads in each of two sessions; small counts are still added exactly.
  EXPECT_EQ(t.total_photos, 4);
  EXPECT_EQ(targets->front().session_count, 2);
  auto sessions = get_recent_sessions(10);
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 2u);
  // Both sessions received the same figures, so their order does not matter here.
  EXPECT_EQ(sessions->front().totals.total_bytes, kMax);
}

TEST(SessionsWithoutPool, FailWithThePoolText) {
  // Takes out whatever pool is published and puts it back at the end, so other tests in the
  // process are unaffected.
  auto taken = take_global_pool();
  EXPECT_EQ(get_or_create_active_session().error(),
            "Database não inicializado. Faça login primeiro.");
  EXPECT_EQ(create_new_session().error(), "Database não inicializado. Faça login primeiro.");
  if (taken) set_global_pool(*taken);
}

}  // namespace
}  // namespace tovrel::database::repositories
