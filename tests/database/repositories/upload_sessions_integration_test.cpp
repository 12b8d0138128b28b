/*
 * Runs the upload-session repository against SQLite tables: starting or resuming a session,
 * closing it, closing orphans and reading the details back. The tests seed rows with raw SQL, call
 * one repository function, then compare either the returned details or the stored row. Closing
 * depends on earlier data: metric rows supply totals, speeds and target rows, the worker counts
 * come in as an argument, and the duration comes from the two timestamps. UploadSessionsTest
 * covers reading, while SessionCloseTest adds helpers that insert metrics and flatten a session
 * row into one comparable string.
 */
#include <gtest/gtest.h>

#include "database/repositories/repo_test.hpp"
#include "database/repositories/upload_sessions.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::upload_sessions {
namespace {

class UploadSessionsTest : public test::RepoTest {};

TEST_F(UploadSessionsTest, OpenSessionWithoutTargets) {
  // Only id and started_at are given, so the zeros expected below come from column defaults and
  // the nulls from columns left unset.
  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2025-01-01 10:00:00')");
  auto details = get_upload_session_details("s1");
  ASSERT_TRUE(details.has_value()) << details.error();
  ASSERT_TRUE(details->has_value());
  EXPECT_TRUE((*details)->second.empty());
  // The exact text pins key order as well as values: the result is a two-element array, the
  // session object first and its list of targets second, here empty.
  EXPECT_EQ(shared::dump_json(session_details_json(*details)),
            R"([{"id":"s1","started_at":"2025-01-01 10:00:00","ended_at":null,)"
            R"("duration_ms":null,"total_files_uploaded":0,"total_files_failed":0,)"
            R"("total_bytes_uploaded":0,"avg_speed_bytes_per_sec":null,)"
            R"("min_speed_bytes_per_sec":null,"max_speed_bytes_per_sec":null,)"
            R"("avg_workers":null,"min_workers":null,"max_workers":null},[]])");
}

TEST_F(UploadSessionsTest, ClosedSessionWithTargetsByBytes) {
  // Without a column list the values go in by position and must match the table's column count, so
  // adding or moving a column of upload_sessions breaks this insert.
  exec(
      "INSERT INTO upload_sessions VALUES ('s2', '2025-01-01 10:00:00', '2025-01-01 10:01:00', "
      "60000, 3, 1, 900, 15.5, 10, 20, 2.5, 2, 3, CURRENT_TIMESTAMP)");
  // The smaller target goes in first on purpose: the result must come back by bytes, 800 before
  // 100, and insertion order would give the opposite.
  exec(
      "INSERT INTO upload_session_targets (session_id, target_id, target_name, files_uploaded, "
      "files_failed, bytes_uploaded, avg_speed_bytes_per_sec) VALUES "
      "('s2', 'small', NULL, 1, 0, 100, 5), ('s2', 'big', 'Formatura', 2, 1, 800, 7.25)");
  auto details = get_upload_session_details("s2");
  ASSERT_TRUE(details.has_value() && details->has_value());
  const auto& [session, targets] = **details;
  EXPECT_EQ(session.duration_ms, 60000);
  EXPECT_EQ(session.min_speed_bytes_per_sec, 10.0);
  EXPECT_EQ(session.max_workers, 3);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].target_id, "big");
  EXPECT_EQ(targets[1].target_id, "small");
  const auto json = targets[1].to_json();
  // Unset columns stay null in the JSON instead of turning into an empty string or 0.
  EXPECT_TRUE(json["target_name"].is_null());
  EXPECT_TRUE(json["max_speed_bytes_per_sec"].is_null());
  EXPECT_EQ(json["avg_speed_bytes_per_sec"], 5.0);
  // The id is 2 because 'big' was the second row inserted, although it is listed first.
  EXPECT_EQ(shared::dump_json(targets[0].to_json()),
            R"({"id":2,"session_id":"s2","target_id":"big","target_name":"Formatura",)"
            R"("files_uploaded":2,"files_failed":1,"bytes_uploaded":800,)"
            R"("avg_speed_bytes_per_sec":7.25,"min_speed_bytes_per_sec":null,)"
            R"("max_speed_bytes_per_sec":null})");
}

TEST_F(UploadSessionsTest, UnknownAndUnreadableSessions) {
  auto none = get_upload_session_details("nope");
  // An unknown id is not an error: the outer result succeeds, the inner optional is empty, and its
  // JSON is null.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(session_details_json(*none).is_null());

  // The NULL has to be written out, since leaving the column off would store 0. The read then
  // fails at index 4, counting from id as 0, instead of treating NULL as zero.
  exec(
      "INSERT INTO upload_sessions (id, started_at, total_files_uploaded) "
      "VALUES ('bad', '2025-01-01', NULL)");
  EXPECT_EQ(get_upload_session_details("bad").error(),
            "Erro ao buscar sessão: Invalid column type Null at index: 4, name: "
            "total_files_uploaded");

  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('t', '2025-01-01')");
  // SQLite keeps text that does not look like a number even in an integer column, so 'many' is
  // stored and fails on reading. The session row itself is readable, hence the different prefix
  // for a target row.
  exec(
      "INSERT INTO upload_session_targets (session_id, target_id, files_uploaded) "
      "VALUES ('t', 'x', 'many')");
  EXPECT_EQ(get_upload_session_details("t").error(),
            "Erro ao ler linha: Invalid column type Text at index: 4, name: files_uploaded");
}

// Seeding for the close: metric rows of one session and target.
class SessionCloseTest : public UploadSessionsTest {
 protected:
  void SetUp() override {
    UploadSessionsTest::SetUp();
    // Gives t1 the name that closing copies into its target row. The id 'gone', used later, has no
    // row here.
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')");
  }
  // The bytes value fills both file_size and bytes_uploaded, so it is bound twice. Speed is passed
  // separately and is not derived from bytes and duration, which lets a test choose averages
  // freely.
  void metric(const std::string& session, const std::string& target, const std::string& status,
              std::int64_t bytes, double speed) {
    exec(
        "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, "
        "file_size, upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, "
        "speed_bytes_per_sec, status) VALUES ('u', ?, ?, 1, 'a.jpg', ?, '2025-01-01 10:00:00', "
        "'2025-01-01 10:00:01', 1000, ?, ?, ?)",
        {session, target, bytes, bytes, speed, status});
  }
  // In SQLite, joining NULL with || makes the whole string NULL, so the nullable columns go
  // through COALESCE. The three totals do not, because they are expected to hold numbers even in
  // an open session.
  std::string session_row(const std::string& id) {
    return scalar<std::string>(
        "SELECT COALESCE(ended_at, 'NULL') || '|' || COALESCE(duration_ms, 'NULL') || '|' || "
        "total_files_uploaded || '|' || total_files_failed || '|' || total_bytes_uploaded || '|' "
        "|| COALESCE(avg_speed_bytes_per_sec, 'NULL') || '|' || "
        "COALESCE(min_speed_bytes_per_sec, 'NULL') || '|' || "
        "COALESCE(max_speed_bytes_per_sec, 'NULL') || '|' || COALESCE(avg_workers, 'NULL') || "
        "'|' || COALESCE(min_workers, 'NULL') || '|' || COALESCE(max_workers, 'NULL') "
        "FROM upload_sessions WHERE id = ?",
        {id});
  }
};

TEST_F(SessionCloseTest, TotalsSpeedsWorkersAndTargetRowsComeFromTheSessionsMetrics) {
  exec(
      "INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2025-01-01 10:00:00'), "
      "('s2', '2025-01-01 10:00:00')");
  // For s1 this gives 3 uploads, 1 failure, 100 + 300 + 50 = 450 bytes and an average speed of (10
  // + 30 + 0 + 20) / 4 = 15. The failed row counts in the speeds and sets the minimum to 0.
  metric("s1", "t1", "success", 100, 10.0);
  metric("s1", "t1", "success", 300, 30.0);
  metric("s1", "t1", "failed", 0, 0.0);
  metric("s1", "gone", "success", 50, 20.0);
  // Belongs to another session; its 7000 bytes and speed of 99 would show up in the s1 totals if
  // the session filter were lost.
  metric("s2", "t1", "success", 7000, 99.0);
  // A row of an earlier close of the same pair is replaced, not kept beside the new one.
  exec(
      "INSERT INTO upload_session_targets (session_id, target_id, target_name, files_uploaded) "
      "VALUES ('s1', 't1', 'old', 42)");

  ASSERT_TRUE(close_session("s1", "2025-01-01 10:01:30", {2, 3, 4}).has_value());

  EXPECT_EQ(session_row("s1"), "2025-01-01 10:01:30|90000|3|1|450|15.0|0.0|30.0|3.0|2|4");
  // Closing s1 must leave s2 open and untouched.
  EXPECT_EQ(session_row("s2"), "NULL|NULL|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  auto details = get_upload_session_details("s1");
  ASSERT_TRUE(details && *details);
  const auto& targets = (*details)->second;
  // Two rows, one per target in the metrics; a surviving 'old' row would make it three.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].target_id, "t1");
  EXPECT_EQ(targets[0].target_name, "Formatura");
  EXPECT_EQ(targets[0].files_uploaded, 2);
  EXPECT_EQ(targets[0].files_failed, 1);
  EXPECT_EQ(targets[0].bytes_uploaded, 400);
  // The failed upload is in the divisor here too: (10 + 30 + 0) / 3.
  EXPECT_DOUBLE_EQ(targets[0].avg_speed_bytes_per_sec.value_or(-1), 40.0 / 3.0);
  EXPECT_EQ(targets[0].min_speed_bytes_per_sec, 0.0);
  EXPECT_EQ(targets[0].max_speed_bytes_per_sec, 30.0);
  // A target missing from the targets table still gets its row, built from the metrics alone.
  EXPECT_EQ(targets[1].target_id, "gone");
  EXPECT_EQ(targets[1].target_name, "");
  EXPECT_EQ(targets[1].files_uploaded, 1);
  EXPECT_EQ(targets[1].bytes_uploaded, 50);
  EXPECT_EQ(targets[1].avg_speed_bytes_per_sec, 20.0);
}

TEST_F(SessionCloseTest, ASessionWithoutMetricsOrSnapshotsClosesWithZerosAndNulls) {
  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2025-01-01 10:00:00')");
  ASSERT_TRUE(close_session("s1", "2025-01-01 10:00:05", {}).has_value());
  // Counts and bytes become 0, while averages, minima and maxima stay NULL because there is
  // nothing to measure.
  EXPECT_EQ(session_row("s1"), "2025-01-01 10:00:05|5000|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_session_targets"), 0);
}

TEST_F(SessionCloseTest, DurationIsRoundedToTheNearestMillisecond) {
  // The cases cover midnight, 59 days (5097600000 ms, beyond 32 bits), and rounding: 0.4 ms
  // becomes 0 and 0.6 ms becomes 1. An unreadable start time leaves the duration NULL, but the
  // close still succeeds.
  struct Case {
    std::string started_at;
    std::string ended_at;
    std::string duration;
  };
  // Whole seconds must not lose a millisecond to the day fraction's binary error.
  for (const Case& c : {Case{"2025-01-01 10:00:00", "2025-01-01 10:00:01", "1000"},
                        Case{"2025-01-01 23:59:59", "2025-01-02 00:00:02", "3000"},
                        Case{"2025-01-01 10:00:00", "2025-03-01 10:00:00", "5097600000"},
                        Case{"2025-01-01 10:00:00.9996", "2025-01-01 10:00:01", "0"},
                        Case{"2025-01-01 10:00:00.9994", "2025-01-01 10:00:01", "1"},
                        Case{"not a time", "2025-01-01 10:00:01", "NULL"}}) {
    // Leaves one row per case, so the query below can read the duration without a WHERE.
    exec("DELETE FROM upload_sessions");
    exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s', ?)", {c.started_at});
    ASSERT_TRUE(close_session("s", c.ended_at, {}).has_value());
    EXPECT_EQ(
        scalar<std::string>("SELECT COALESCE(duration_ms, 'NULL') || '' FROM upload_sessions"),
        c.duration)
        << c.started_at;
  }
}

TEST_F(SessionCloseTest, TheNewestOpenSessionIsResumedElseANewOneStarts) {
  auto first = start_or_resume_session("2025-01-01 09:00:00");
  ASSERT_TRUE(first.has_value()) << first.error();
  // The new id has the shape of a version 4 UUID: 36 characters with the version digit at index
  // 14.
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ((*first)[14], '4');
  EXPECT_EQ(scalar<std::string>("SELECT started_at FROM upload_sessions WHERE id = ?", {*first}),
            "2025-01-01 09:00:00");
  // The open session is returned again, and the later time passed in starts nothing new.
  EXPECT_EQ(start_or_resume_session("2025-01-01 09:30:00"), first);

  // 'closed' has the latest start but also an end, so 'newer' must win over both it and the first
  // session.
  exec(
      "INSERT INTO upload_sessions (id, started_at, ended_at) VALUES "
      "('newer', '2025-01-01 10:00:00', NULL), ('closed', '2025-01-01 11:00:00', "
      "'2025-01-01 11:05:00')");
  EXPECT_EQ(start_or_resume_session("2025-01-01 12:00:00"), "newer");
  // The first session plus the two inserted here; neither resume added a row.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_sessions"), 3);
}

TEST_F(SessionCloseTest, OrphansCloseWithTheirDurationOnly) {
  exec(
      "INSERT INTO upload_sessions (id, started_at, ended_at, duration_ms) VALUES "
      "('a', '2025-01-01 10:00:00', NULL, NULL), ('b', '2025-01-01 10:00:30', NULL, NULL), "
      "('done', '2025-01-01 09:00:00', '2025-01-01 09:00:01', 1000)");
  // This metric must be ignored: closing orphans sets end and duration but does no aggregation, so
  // the totals of 'a' stay 0 and no target row appears.
  metric("a", "t1", "success", 100, 10.0);
  auto closed = close_orphan_sessions("2025-01-01 10:01:00");
  ASSERT_TRUE(closed.has_value()) << closed.error();
  // Counts the sessions actually closed; 'done' already has an end and keeps its own.
  EXPECT_EQ(*closed, 2);
  EXPECT_EQ(session_row("a"), "2025-01-01 10:01:00|60000|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(session_row("b"), "2025-01-01 10:01:00|30000|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(session_row("done"), "2025-01-01 09:00:01|1000|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_session_targets"), 0);
}

TEST_F(SessionCloseTest, WithoutADatabaseEveryStepAnswersThePoolsText) {
  // The repository functions take no database argument, so dropping the fixture's database is what
  // makes them fail.
  db.reset();
  const std::string text = "Database não inicializado. Faça login primeiro.";
  EXPECT_EQ(start_or_resume_session("2025-01-01 10:00:00").error(), text);
  EXPECT_EQ(close_session("s", "2025-01-01 10:00:00", {}).error(), text);
  EXPECT_EQ(close_orphan_sessions("2025-01-01 10:00:00").error(), text);
}

TEST_F(SessionCloseTest, FailuresNameTheirStep) {
  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s', '2025-01-01 10:00:00')");
  // Breaks a late step of the close, so the steps before it have already run.
  exec("DROP TABLE upload_session_targets");
  auto closed = close_session("s", "2025-01-01 10:00:01", {});
  EXPECT_EQ(closed.error(), "Erro ao atualizar targets: no such table: upload_session_targets");
  // The session update came first and stays.
  EXPECT_EQ(session_row("s"), "2025-01-01 10:00:01|1000|0|0|0|NULL|NULL|NULL|NULL|NULL|NULL");
  // The targets table is still missing, yet the error now names the aggregates, which shows that
  // they are computed before the target rows are written.
  exec("DROP TABLE upload_metrics");
  EXPECT_EQ(close_session("s", "2025-01-01 10:00:02", {}).error(),
            "Erro ao calcular agregados: no such table: upload_metrics");
}

}  // namespace
}  // namespace tovrel::database::repositories::upload_sessions
