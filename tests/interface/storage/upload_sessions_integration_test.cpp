// The upload-session rows on a real user database: the history list, the open session, one
// session with its per-target rows, and the upload metrics per target.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "database/repositories/upload_sessions.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace sessions = database::repositories::upload_sessions;

// Exercises the upload-history read commands on a real user database and compares their JSON
// answers. Rows come from two sides: the sessions repository opens and closes sessions, while
// metric() and exec() insert raw rows for states those calls are not used for here. Each test
// writes its rows first and then reads them back through value() or, where failure matters,
// through call(). Full answers are compared as text on an ordered JSON type, so the order of the
// keys and the number format are part of what is checked.
class UploadSessionRowsTest : public test::StorageRowsTest {
 protected:
  // One metrics row; `session` is an SQL expression.
  void metric(const std::string& session, const std::string& target, const std::string& status,
              long long bytes, double speed) {
    // `session` is spliced in without quotes so that NULL can be passed; a real id has to bring
    // its own, as in "'s1'". `bytes` fills both file_size and bytes_uploaded.
    exec(
        "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, "
        "file_size, upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, "
        "speed_bytes_per_sec, status) VALUES ('u', " +
        session + ", '" + target + "', 1, 'f', " + std::to_string(bytes) +
        ", '2025-03-10 10:00:00', '2025-03-10 10:00:01', 1, " + std::to_string(bytes) + ", " +
        std::to_string(speed) + ", '" + status + "')");
  }
};

// With no rows, the list commands answer an empty array, while the single-session commands answer
// null, even for an unknown id.
TEST_F(UploadSessionRowsTest, NothingRecordedYet) {
  EXPECT_EQ(value("get_upload_sessions"), ojson::array());
  EXPECT_EQ(value("get_upload_target_metrics"), ojson::array());
  EXPECT_EQ(value("get_active_upload_session"), nullptr);
  EXPECT_EQ(value("get_upload_session_details", {{"sessionId", "nope"}}), nullptr);
  // A session id of the wrong JSON type is an error, unlike an unknown one. rfind with position 0
  // tests for a prefix, which leaves the detail after the colon open.
  const auto number = call("get_upload_session_details", {{"sessionId", 7}});
  EXPECT_FALSE(number.ok);
  EXPECT_EQ(number.value.get<std::string>().rfind(
                "invalid args `sessionId` for command `get_upload_session_details`: ", 0),
            0u);
}

// The three sessions start at 09:00, 11:00 and 10:00 in order of insertion, so an answer in
// insertion order would fail the checks on the list.
TEST_F(UploadSessionRowsTest, OpenAndClosedSessionsAsTheWorkersWriteThem) {
  auto older = sessions::start_or_resume_session("2025-03-10 09:00:00");
  ASSERT_TRUE(older.has_value()) << older.error();
  metric("'" + *older + "'", "t1", "success", 2000, 1000.0);
  metric("'" + *older + "'", "t2", "failed", 0, 0.0);
  // The pair 2 and 4 reappears in the list as min_workers 2, max_workers 4 and avg_workers 3.0.
  ASSERT_TRUE(sessions::close_session(*older, "2025-03-10 09:10:00", {2, 4}).has_value());
  // The first session is closed by now, so this call has to open a new one; had it resumed the old
  // id, the list would hold two rows instead of three.
  auto open = sessions::start_or_resume_session("2025-03-10 11:00:00");
  ASSERT_TRUE(open.has_value()) << open.error();
  exec(
      "INSERT INTO upload_sessions (id, started_at) VALUES ('earlier-open', "
      "'2025-03-10 10:00:00')");
  // Per-target rows alone do not count as targets of the list.
  exec("INSERT INTO upload_session_targets (session_id, target_id, bytes_uploaded) VALUES ('" +
       *open + "', 't9', 5)");

  const ojson list = value("get_upload_sessions");
  ASSERT_EQ(list.size(), 3u);
  // Latest start first: 11:00, then 10:00, then 09:00.
  EXPECT_EQ(list[0]["id"], *open);
  EXPECT_EQ(list[0]["is_active"], true);
  EXPECT_EQ(list[0]["ended_at"], nullptr);
  // The list shows the missing duration of an open session as 0; get_active_upload_session answers
  // null for the same session.
  EXPECT_EQ(list[0]["duration_ms"], 0);
  EXPECT_EQ(list[0]["target_count"], 0);
  EXPECT_EQ(list[1]["id"], "earlier-open");
  // Ten minutes give 600000 ms. The failed upload counts in the speeds: (1000 + 0) / 2 = 500.0,
  // with a minimum of 0.0. The two targets come from the two metrics rows.
  EXPECT_EQ(list[2].dump(),
            R"({"id":")" + *older +
                R"(","started_at":"2025-03-10 09:00:00","ended_at":"2025-03-10 09:10:00",)"
                R"("duration_ms":600000,"is_active":false,"total_files_uploaded":1,)"
                R"("total_files_failed":1,"total_bytes_uploaded":2000,)"
                R"("avg_speed_bytes_per_sec":500.0,"min_speed_bytes_per_sec":0.0,)"
                R"("max_speed_bytes_per_sec":1000.0,"avg_workers":3.0,"min_workers":2,)"
                R"("max_workers":4,"target_count":2})");
  EXPECT_EQ(value("get_upload_sessions", {{"limit", 1}}).size(), 1u);
  // A limit of 0 means no rows, not unlimited.
  EXPECT_EQ(value("get_upload_sessions", {{"limit", 0}}), ojson::array());

  // The open one that started last, with what it does not have yet as null.
  const ojson active = value("get_active_upload_session");
  EXPECT_EQ(active["id"], *open);
  EXPECT_EQ(active["duration_ms"], nullptr);
  EXPECT_EQ(active["avg_workers"], nullptr);

  // The answer is a pair by position: the session object first, then the array of its targets.
  const ojson details = value("get_upload_session_details", {{"sessionId", *older}});
  ASSERT_TRUE(details.is_array());
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["duration_ms"], 600000);
  EXPECT_EQ(details[0]["total_files_failed"], 1);
  ASSERT_EQ(details[1].size(), 2u);  // most bytes first
  EXPECT_EQ(details[1][0]["target_id"], "t1");
  EXPECT_EQ(details[1][0]["bytes_uploaded"], 2000);
  EXPECT_EQ(details[1][1]["target_id"], "t2");

  // A session without targets still answers the pair, with an empty array in second place.
  const ojson without = value("get_upload_session_details", {{"sessionId", "earlier-open"}});
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(without[0]["ended_at"], nullptr);
  EXPECT_EQ(without[1], ojson::array());
}

TEST_F(UploadSessionRowsTest, MetricsPerTargetCountEveryStatusInBytesAndSpeeds) {
  exec(
      "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura'); "
      "INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2025-03-10 09:00:00'), "
      "('s2', '2025-03-10 10:00:00')");
  constexpr long long kMb = 1'000'000;
  // For t1 the bytes add up to 10,000,000 + 0 + 1,000,000 = 11,000,000 and the speeds average
  // (2,000,000 + 0 + 1,000,000) / 3 = 1,000,000. The cancelled row adds to both but to neither
  // file count, and its NULL session is left out of session_count, which stays at 2.
  metric("'s1'", "t1", "success", 10 * kMb, 2.0 * kMb);
  metric("'s2'", "t1", "failed", 0, 0.0);
  metric("NULL", "t1", "cancelled", kMb, 1.0 * kMb);
  metric("NULL", "ghost", "success", 5, 5.0);

  const ojson rows = value("get_upload_target_metrics");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(),
            R"({"target_id":"t1","target_name":"Formatura","total_files_uploaded":1,)"
            R"("total_files_failed":1,"total_bytes_uploaded":11000000,)"
            R"("avg_speed_bytes_per_sec":1000000.0,"min_speed_bytes_per_sec":0.0,)"
            R"("max_speed_bytes_per_sec":2000000.0,"session_count":2})");
  EXPECT_EQ(rows[1]["target_name"], "ghost");  // no targets row: named by its id
  EXPECT_EQ(rows[1]["session_count"], 0);
  EXPECT_EQ(value("get_upload_target_metrics", {{"limit", 1}}).size(), 1u);
  EXPECT_EQ(value("get_upload_target_metrics", {{"limit", 0}}), ojson::array());
}

TEST_F(UploadSessionRowsTest, AValueOfAnotherTypeFailsTheWholeAnswer) {
  // One NULL in a total is enough to fail both the details and the whole list; no row is skipped
  // or filled with a default.
  exec(
      "INSERT INTO upload_sessions (id, started_at, total_files_failed) VALUES "
      "('null-total', '2025-03-10 09:00:00', NULL)");
  const auto details = call("get_upload_session_details", {{"sessionId", "null-total"}});
  EXPECT_FALSE(details.ok);
  EXPECT_EQ(details.value.get<std::string>().rfind("Erro ao buscar sessão: Invalid column type", 0),
            0u)
      << details.text;
  const auto list = call("get_upload_sessions");
  EXPECT_FALSE(list.ok);
  EXPECT_EQ(list.value.get<std::string>().rfind("Erro ao ler linha: Invalid column type", 0), 0u)
      << list.text;

  // Sets the NULL right again so that min_workers is the only bad value left. SQLite keeps 1.5 as
  // a REAL, which the reader does not round to an integer.
  exec("UPDATE upload_sessions SET total_files_failed = 0, min_workers = 1.5");
  const auto real = call("get_upload_sessions");
  EXPECT_FALSE(real.ok);
  // Index 11 counts from 0 over the fields in the order of the answer, leaving out is_active.
  EXPECT_EQ(real.value, json("Erro ao ler linha: Invalid column type Real at index: 11, name: "
                             "min_workers"));
  const auto active = call("get_active_upload_session");
  EXPECT_FALSE(active.ok);
  EXPECT_EQ(active.value.get<std::string>().rfind("Erro ao buscar sessão: ", 0), 0u);
}

}  // namespace
}  // namespace tovrel::interface::storage
