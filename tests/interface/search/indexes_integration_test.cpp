// The full-text rebuild on a real user database: both indexes come back from their rows, and
// a failing step ends the run with the steps before it done.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::search {
namespace {

using nlohmann::json;

class RebuildRowTest : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch(R"sql(
      INSERT INTO system_logs (id, level, message, error_message) VALUES
        ('s1', 3, 'falha no envio', 'conexão recusada'),
        ('s2', 1, 'inicio', NULL);
      INSERT INTO notifications (id, type, data) VALUES
        ('n1', 'completed', '{"title":"enviados","files":[{"name":"praia.jpg"},{"size":2},{"name":"mar.jpg"}]}'),
        ('n2', 'error', '{"title":"falhou","error_details":"disco cheio","target_name":"Festa","files":"x"}'),
        ('n3', 'invalid', '{"message":"sem nome","files":[]}');
    )sql"));
    indexed_by_triggers = index_rows();
    // Both indexes lose their entries, as after a crash between a write and its index.
    ASSERT_TRUE(
        conn->execute_batch("INSERT INTO system_logs_fts (system_logs_fts) VALUES ('delete-all');"
                            "DELETE FROM notifications_fts;"));
    ASSERT_EQ(system_log_hits(), 0);
    ASSERT_EQ(notification_hits(), 0);
  }

  // Every notification index row as one text.
  std::vector<std::string> index_rows() {
    return db->texts(
        "SELECT notification_id || '|' || ifnull(title, '-') || '|' || ifnull(message, '-') || '|' "
        "||"
        " ifnull(error_details, '-') || '|' || ifnull(target_name, '-') || '|' ||"
        " ifnull(file_names, '-') FROM notifications_fts ORDER BY notification_id");
  }
  std::int64_t count(const std::string& sql) {
    auto n = db->conn()->query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n.has_value()) << sql;
    return n.value_or(-1);
  }
  std::int64_t system_log_hits() {
    return count("SELECT COUNT(*) FROM system_logs_fts WHERE system_logs_fts MATCH 'recusada'");
  }
  std::int64_t notification_hits() {
    return count(
        "SELECT COUNT(*) FROM notifications_fts WHERE notifications_fts MATCH 'file_names:praia'");
  }
  test::IpcReply rebuild() {
    auto r = ipc.call("fts_rebuild_indexes");
    EXPECT_TRUE(r.has_value());
    return r ? *r : test::IpcReply{};
  }

  test::IpcHarness ipc{test::storage_rows()};
  std::vector<std::string> indexed_by_triggers;
};

TEST_F(RebuildRowTest, BothIndexesAreFilledAgainFromTheirRows) {
  const auto r = rebuild();
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  EXPECT_EQ(system_log_hits(), 1);
  EXPECT_EQ(notification_hits(), 1);
  // The same texts the triggers took from each row's data.
  EXPECT_EQ(index_rows(), indexed_by_triggers);
  EXPECT_EQ(indexed_by_triggers[0], "n1|enviados|-|-|-|praia.jpg mar.jpg");
  EXPECT_TRUE(rebuild().ok);  // again: nothing doubled
  EXPECT_EQ(index_rows(), indexed_by_triggers);
}

TEST_F(RebuildRowTest, AFailingStepEndsTheRunAfterTheStepsBeforeIt) {
  ASSERT_TRUE(db->conn()->execute_batch("DROP TABLE notifications_fts"));
  const auto second = rebuild();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value,
            json("Erro ao reconstruir notifications_fts: no such table: notifications_fts"));
  EXPECT_EQ(system_log_hits(), 1);  // the first step ran
}

TEST_F(RebuildRowTest, AFailingFirstStepRunsNoOther) {
  ASSERT_TRUE(db->conn()->execute_batch("DROP TABLE system_logs_fts"));
  const auto first = rebuild();
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.value,
            json("Erro ao reconstruir system_logs_fts: no such table: system_logs_fts"));
  EXPECT_EQ(notification_hits(), 0);
}

}  // namespace
}  // namespace tovrel::interface::search
