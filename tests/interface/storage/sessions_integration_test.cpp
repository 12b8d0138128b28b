// The usage-session rows on a real user database: recording into the current session, the
// inactivity rule on a stepped clock, the speed of a target's row and the summaries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/storage/sessions.hpp"
#include "shared/time.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Tests step `now` by hand and pass `clock` to the session functions, so idle times are exact and
// nothing sleeps. Calls made through `ipc` or `value` are not given this clock, so their tests do
// not compare the times they record.
class SessionRowsTest : public test::StorageRowsTest {
 protected:
  void SetUp() override {
    StorageRowsTest::SetUp();
    // Metrics rows have a foreign key on the target, so these three must exist before anything is
    // recorded.
    exec(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura'), "
        "('t2', 'evento', 'Casamento'), ('t3', 'album', 'Praia')");
  }

  // Column 0 of the first row of `sql`, as text.
  std::string one(const std::string& sql) {
    const auto v = db->texts("SELECT CAST((" + sql + ") AS TEXT)");
    return v.empty() ? "" : v.front();
  }
  // The open session's id; "" when none is open.
  std::string active_id() {
    auto s = get_active_session();
    EXPECT_TRUE(s.has_value()) << s.error();
    // Two layers are tested: the outer one tells whether the lookup worked, the inner one whether
    // a session is open.
    return s && *s ? (*s)->id : "";
  }

  shared::Clock::time_point now = *shared::parse_db_timestamp("2025-03-10 12:00:00");
  // The lambda reads `now` at every call, so changing the member moves the time without building a
  // new clock.
  SessionClock clock = [this] { return now; };
};

TEST_F(SessionRowsTest, ASessionIdleForMoreThanFifteenMinutesIsClosed) {
  EXPECT_EQ(active_id(), "");  // nothing is created by asking
  EXPECT_EQ(one("SELECT COUNT(*) FROM sessions"), "0");
  // The first recording opens the session by itself; no separate start call is needed.
  ASSERT_TRUE(record_discovered_files("t1", 3, 1, clock));
  const std::string first = active_id();
  EXPECT_EQ(one("SELECT inactivity_timeout_minutes FROM sessions"), "15");

  // 15 min 30 s: a recording counts whole minutes and keeps the session; the check counts
  // fractional minutes and closes it.
  now += 15min + 30s;
  // 15.5 minutes counts as 15 here, which is not more than the timeout, so the session is kept and
  // its last activity moves to 12:15:30.
  ASSERT_TRUE(record_discovered_files("t1", 2, 0, clock));
  EXPECT_EQ(active_id(), first);
  EXPECT_EQ(one("SELECT last_activity_at FROM sessions"), "2025-03-10 12:15:30");
  // The second recording was added to the same row: 3 + 2 discovered and 1 + 0 ignored.
  EXPECT_EQ(one("SELECT files_discovered || '/' || files_ignored FROM session_metrics"), "5/1");
  // The recording has just reset the idle time, so the check finds nothing to close even though
  // the session is older than 15 minutes.
  EXPECT_EQ(check_inactive_sessions(clock), 0);
  now += 15min + 30s;
  // Now 15.5 minutes is compared with its fraction and exceeds 15. The result is the number of
  // sessions closed, so repeating the check gives 0.
  EXPECT_EQ(check_inactive_sessions(clock), 1);
  EXPECT_EQ(check_inactive_sessions(clock), 0);
  // The end is the time of the check, 12:15:30 plus 15:30, and not the time of the last activity.
  EXPECT_EQ(one("SELECT ended_at || ' ' || is_active FROM sessions"), "2025-03-10 12:31:00 0");
  EXPECT_EQ(active_id(), "");

  // 16 min after its last activity a recording closes the session and opens the next one.
  ASSERT_TRUE(record_discovered_files("t1", 1, 1, clock));
  const std::string second = active_id();
  now += 16min;
  ASSERT_TRUE(record_discovered_files("t2", 4, 0, clock));
  const std::string third = active_id();
  EXPECT_NE(third, second);
  // The second session began at 12:31 and ends at 12:47, the moment of the recording that replaced
  // it. That recording's files are counted in the new session.
  EXPECT_EQ(one("SELECT ended_at FROM sessions WHERE id = '" + second + "'"),
            "2025-03-10 12:47:00");
  EXPECT_EQ(one("SELECT COUNT(*) FROM session_metrics WHERE session_id = '" + third + "'"), "1");
}

TEST_F(SessionRowsTest, ARowsSpeedIsItsTotalBytesOverItsTotalTime) {
  const auto record = [&](const std::string& target, bool photo, int bytes, int ms) {
    const auto r =
        ipc.call("record_upload_metrics",
                 {{"targetId", target}, {"isPhoto", photo}, {"bytes", bytes}, {"durationMs", ms}});
    ASSERT_TRUE(r.has_value() && r->ok) << (r ? r->text : "no reply");
    EXPECT_EQ(r->text, "null");
  };
  const auto row = [&](const std::string& target) {
    // COALESCE is needed because joining a null with || would make the whole text null. Filtering
    // by target alone is enough while all recordings fall into one session.
    return one(
        "SELECT photos_uploaded || '/' || videos_uploaded || '/' || bytes_transferred || '/' || "
        "total_upload_time_ms || '/' || COALESCE(avg_speed_bytes_per_sec, 'null') "
        "FROM session_metrics WHERE target_id = '" +
        target + "'");
  };
  record("t1", true, 1'000'000, 2000);
  EXPECT_EQ(row("t1"), "1/0/1000000/2000/null");  // a new row has no speed yet
  record("t1", true, 1'000'000, 2000);
  // The speed is computed when an existing row is updated: 2000000 bytes in 4000 ms is 500000
  // bytes per second.
  EXPECT_EQ(row("t1"), "2/0/2000000/4000/500000.0");
  record("t2", false, 10, 0);
  record("t2", false, 10, 0);
  // Without any upload time the speed stays null even after the second recording, so there is no
  // division by zero.
  EXPECT_EQ(row("t2"), "0/2/20/0/null");

  // Negative discovery figures are added as they are.
  ASSERT_TRUE(
      value("record_discovered_files", {{"targetId", "t3"}, {"discovered", 5}, {"ignored", -2}})
          .is_null());
  ASSERT_TRUE(
      value("record_discovered_files", {{"targetId", "t3"}, {"discovered", -7}, {"ignored", 0}})
          .is_null());
  // 5 - 7 and -2 + 0 both give -2; the sums are not held at zero.
  EXPECT_EQ(one("SELECT files_discovered || '/' || files_ignored FROM session_metrics "
                "WHERE target_id = 't3'"),
            "-2/-2");
  const auto fractional =
      ipc.call("record_upload_metrics",
               {{"targetId", "t1"}, {"isPhoto", true}, {"bytes", 1.5}, {"durationMs", 1}});
  ASSERT_TRUE(fractional.has_value());
  EXPECT_EQ(fractional->value.get<std::string>().rfind(
                "invalid args `bytes` for command `record_upload_metrics`: ", 0),
            0u);
}

TEST_F(SessionRowsTest, AnUnknownTargetFailsAfterTheActivityWasRefreshed) {
  // A valid recording comes first so that a session and one metrics row exist before the failures.
  ASSERT_TRUE(record_discovered_files("t1", 1, 0, clock));
  now += 5min;
  EXPECT_EQ(
      record_upload_metrics("ghost", true, 1, 1, clock),
      std::unexpected(std::string("Erro ao registrar métricas: FOREIGN KEY constraint failed")));
  EXPECT_EQ(
      record_discovered_files("ghost", 1, 1, clock),
      std::unexpected(std::string("Erro ao registrar descobertas: FOREIGN KEY constraint failed")));
  // The activity time moved on by 5 minutes although both recordings failed: refreshing the
  // session is not undone with the rejected metrics row. Callers must not read an error as
  // "nothing changed".
  EXPECT_EQ(one("SELECT last_activity_at FROM sessions"), "2025-03-10 12:05:00");
  EXPECT_EQ(one("SELECT COUNT(*) FROM session_metrics"), "1");
}

TEST_F(SessionRowsTest, SummariesOfSessionsAndTargets) {
  // The rows are written directly to get states that recordings would not easily produce: a
  // deleted target, an unreadable end time and a session without metrics. Sessions precede metrics
  // because the metrics refer to them.
  ASSERT_TRUE(db->conn()->execute_batch(R"sql(
    UPDATE targets SET deleted_at = '2025-03-01 00:00:00' WHERE id = 't2';
    INSERT INTO sessions (id, started_at, ended_at, is_active, last_activity_at) VALUES
      ('open', '2025-03-10 10:00:00', NULL, 1, '2025-03-10 10:05:00'),
      ('closed', '2025-03-10 09:00:00', '2025-03-10 09:10:00', 0, '2025-03-10 09:10:00'),
      ('empty', '2025-03-10 08:00:00', 'not a time', 0, '2025-03-10 08:00:00');
    INSERT INTO session_metrics (session_id, target_id, photos_uploaded, videos_uploaded,
        files_discovered, files_ignored, bytes_transferred, total_upload_time_ms) VALUES
      ('open', 't1', 2, 1, 10, 3, 3000, 1500),
      ('closed', 't1', 1, 0, 4, 0, 1000, 500),
      ('closed', 't2', 0, 0, 7, 1, 9000, 0),
      ('closed', 't3', 1, 0, 0, 0, 10, 0);
  )sql"));

  // ordered_json keeps the keys as they were sent, so the dumps below also check their order.
  // Sessions come back with the latest start first.
  const ojson sessions = value("get_recent_sessions");
  ASSERT_EQ(sessions.size(), 3u);
  // The speed is 3000 bytes over 1500 ms, or 2000 per second. An open session has no end, so its
  // duration is 0.
  EXPECT_EQ(sessions[0].dump(),
            R"({"id":"open","started_at":"2025-03-10 10:00:00","ended_at":null,"duration_ms":0,)"
            R"("is_active":true,"total_photos":2,"total_videos":1,"total_discovered":10,)"
            R"("total_ignored":3,"total_failed":0,"total_bytes":3000,"total_time_ms":1500,)"
            R"("avg_speed":2000.0,"target_count":1})");
  EXPECT_EQ(sessions[1]["duration_ms"], 600000);
  EXPECT_EQ(sessions[1]["target_count"], 3);
  EXPECT_EQ(sessions[1]["total_bytes"], 10010);
  // The sums are divided, not the rows' speeds averaged: 10010 bytes over 500 ms gives 20020,
  // including bytes from the two targets that recorded no time.
  EXPECT_EQ(sessions[1]["avg_speed"], 20020.0);
  EXPECT_EQ(sessions[2]["duration_ms"], 0);  // an end that is no time
  EXPECT_EQ(sessions[2]["total_bytes"], 0);
  // With no metrics rows the totals are 0, but the speed is null since there is no time to divide
  // by.
  EXPECT_EQ(sessions[2]["avg_speed"], nullptr);
  EXPECT_EQ(sessions[2]["target_count"], 0);

  // Targets are expected by total bytes, largest first: 9000 for t2, 4000 for t1 and 10 for t3.
  const ojson targets = value("get_target_metrics");
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].dump(),  // a deleted target keeps its name
            R"({"target_id":"t2","target_name":"Casamento","total_photos":0,"total_videos":0,)"
            R"("total_discovered":7,"total_ignored":1,"total_failed":0,"total_bytes":9000,)"
            R"("total_time_ms":0,"avg_speed":null,"session_count":1})");
  EXPECT_EQ(targets[1]["target_id"], "t1");
  EXPECT_EQ(targets[1]["session_count"], 2);
  // Both sessions of t1 count together: 3000 + 1000 bytes over 1500 + 500 ms.
  EXPECT_EQ(targets[1]["avg_speed"], 2000.0);
  EXPECT_EQ(targets[2]["target_id"], "t3");

  // A limit of 0 is an empty list, null means the default, and the largest unsigned value must
  // return every row instead of failing.
  for (const auto& [command, args, size] : std::vector<std::tuple<std::string, json, std::size_t>>{
           {"get_recent_sessions", {{"limit", 0}}, 0},
           {"get_recent_sessions", {{"limit", 2}}, 2},
           {"get_target_metrics", {{"limit", nullptr}}, 3},
           {"get_target_metrics", {{"limit", 1}}, 1},
           {"get_target_metrics", {{"limit", UINT64_MAX}}, 3}}) {
    SCOPED_TRACE(command + " " + args.dump());
    EXPECT_EQ(value(command, args).size(), size);
  }
  // Asking for the active session takes no clock and closes nothing, so the open row is returned
  // however old its last activity is. The timeout of 15 was not inserted above; it is the column's
  // default.
  const ojson active = value("get_active_session");
  EXPECT_EQ(active.dump(),
            R"({"id":"open","started_at":"2025-03-10 10:00:00","ended_at":null,"is_active":true,)"
            R"("last_activity_at":"2025-03-10 10:05:00","inactivity_timeout_minutes":15})");
}

}  // namespace
}  // namespace tovrel::interface::storage
