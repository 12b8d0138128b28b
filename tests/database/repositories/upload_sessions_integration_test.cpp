#include <gtest/gtest.h>

#include "database/repositories/repo_test.hpp"
#include "database/repositories/upload_sessions.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::upload_sessions {
namespace {

class UploadSessionsTest : public test::RepoTest {};

TEST_F(UploadSessionsTest, OpenSessionWithoutTargets) {
  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('s1', '2025-01-01 10:00:00')");
  auto details = get_upload_session_details("s1");
  ASSERT_TRUE(details.has_value()) << details.error();
  ASSERT_TRUE(details->has_value());
  EXPECT_TRUE((*details)->second.empty());
  EXPECT_EQ(shared::dump_json(session_details_json(*details)),
            R"([{"id":"s1","started_at":"2025-01-01 10:00:00","ended_at":null,)"
            R"("duration_ms":null,"total_files_uploaded":0,"total_files_failed":0,)"
            R"("total_bytes_uploaded":0,"avg_speed_bytes_per_sec":null,)"
            R"("min_speed_bytes_per_sec":null,"max_speed_bytes_per_sec":null,)"
            R"("avg_workers":null,"min_workers":null,"max_workers":null},[]])");
}

TEST_F(UploadSessionsTest, ClosedSessionWithTargetsByBytes) {
  exec(
      "INSERT INTO upload_sessions VALUES ('s2', '2025-01-01 10:00:00', '2025-01-01 10:01:00', "
      "60000, 3, 1, 900, 15.5, 10, 20, 2.5, 2, 3, CURRENT_TIMESTAMP)");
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
  EXPECT_TRUE(json["target_name"].is_null());
  EXPECT_TRUE(json["max_speed_bytes_per_sec"].is_null());
  EXPECT_EQ(json["avg_speed_bytes_per_sec"], 5.0);
  EXPECT_EQ(shared::dump_json(targets[0].to_json()),
            R"({"id":2,"session_id":"s2","target_id":"big","target_name":"Formatura",)"
            R"("files_uploaded":2,"files_failed":1,"bytes_uploaded":800,)"
            R"("avg_speed_bytes_per_sec":7.25,"min_speed_bytes_per_sec":null,)"
            R"("max_speed_bytes_per_sec":null})");
}

TEST_F(UploadSessionsTest, UnknownAndUnreadableSessions) {
  auto none = get_upload_session_details("nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(session_details_json(*none).is_null());

  exec(
      "INSERT INTO upload_sessions (id, started_at, total_files_uploaded) "
      "VALUES ('bad', '2025-01-01', NULL)");
  EXPECT_EQ(get_upload_session_details("bad").error(),
            "Erro ao buscar sessão: Invalid column type Null at index: 4, name: "
            "total_files_uploaded");

  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('t', '2025-01-01')");
  exec(
      "INSERT INTO upload_session_targets (session_id, target_id, files_uploaded) "
      "VALUES ('t', 'x', 'many')");
  EXPECT_EQ(get_upload_session_details("t").error(),
            "Erro ao ler linha: Invalid column type Text at index: 4, name: files_uploaded");
}

}  // namespace
}  // namespace tovrel::database::repositories::upload_sessions
