/*
 * Exercises storing, reading back and clearing notifications against a user database, including
 * the full-text index that has to stay in step with the table. Tests write through
 * create_notification, then look at the result with raw queries from the fixture, so a fault in
 * writing is not hidden by a matching fault in reading. The last test runs without a global pool
 * and checks the error text given in that state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/notifications.hpp"
#include "support/database/pool_slot.hpp"
#include "support/user_db.hpp"

namespace tovrel::database::repositories {
namespace {

class NotificationsRepo : public test::UserDbTest {
 protected:
  void add_target(const std::string& id, const std::string& name) {
    auto conn = db->conn();
    // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure here.
    ASSERT_TRUE(
        conn->execute("INSERT INTO targets (id, type, name) VALUES (?1, 'album', ?2)", {id, name}));
  }

  // Reads through the same column list and row reader as production code. Samples share one
  // created_at, so id decides their order. A failed query is reported and gives an empty vector,
  // which is why callers assert the size before indexing.
  std::vector<Notification> all() {
    auto conn = db->conn();
    auto rows =
        conn->query_map<Notification>(std::string("SELECT ") + std::string(kNotificationColumns) +
                                          " FROM notifications ORDER BY created_at, id",
                                      {}, read_notification_row);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? *rows : std::vector<Notification>{};
  }

  std::int64_t count(const char* sql) {
    auto conn = db->conn();
    auto n = conn->query_scalar<std::int64_t>(sql);
    EXPECT_TRUE(n.has_value());
    // -1 can't equal a real COUNT(*), so a failed query also fails the caller's comparison.
    return n ? *n : -1;
  }
};

// The payload is the same for every id and target, which lets a test compare stored data with a
// fresh sample. target_name inside it is plain text and does not depend on target_id naming a real
// target.
NewNotification sample(std::string id, std::string target_id) {
  return {std::move(id), "completed", std::move(target_id),
          R"({"count":1,"files":[{"name":"a.jpg","path":"/Fotos/a.jpg","size":1}],)"
          R"("message":"a.jpg","preview":["a.jpg"],"target_name":"Formatura",)"
          R"("title":"1 arquivo enviado para Formatura"})",
          "2025-03-07 14:05:09"};
}

TEST_F(NotificationsRepo, StoresTheTargetIdOnlyForAKnownTarget) {
  add_target("t1", "Formatura");
  ASSERT_TRUE(create_notification(sample("n1", "t1")));
  // An unknown target is not an error: the notification is kept and its target_id becomes NULL.
  ASSERT_TRUE(create_notification(sample("n2", "not-a-target")));

  auto rows = all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "n1");
  EXPECT_EQ(rows[0].target_id, std::optional<std::string>("t1"));
  EXPECT_EQ(rows[1].id, "n2");
  EXPECT_EQ(rows[1].target_id, std::nullopt);
  EXPECT_EQ(rows[1].data, sample("n2", "").data);
  EXPECT_EQ(rows[1].type, "completed");
  EXPECT_EQ(rows[1].created_at, "2025-03-07 14:05:09");
  EXPECT_EQ(rows[1].read_at, std::nullopt);
  // Both are indexed for search, by target name and by file name.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM notifications_fts WHERE notifications_fts MATCH 'Formatura'"), 2);
  // Finding "jpg" within "a.jpg" shows that file names are not indexed as one indivisible token.
  // n2 is found too, although it has no target row, since its names come from the payload.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications_fts WHERE file_names MATCH 'jpg'"), 2);
}

TEST_F(NotificationsRepo, ADuplicateIdFailsWithTheInsertText) {
  ASSERT_TRUE(create_notification(sample("n1", "t1")));
  // The error is a fixed prefix followed by the database's own message, and the first row is not
  // silently replaced.
  auto again = create_notification(sample("n1", "t1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "Erro ao inserir notificação: UNIQUE constraint failed: notifications.id");
}

TEST_F(NotificationsRepo, RowsReadBackWithNullsAndSerialiseInFieldOrder) {
  ASSERT_TRUE(create_notification(sample("n1", "unknown")));
  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  const auto& n = rows[0];
  EXPECT_EQ(n.upload_id, std::nullopt);
  EXPECT_EQ(n.notifiable_type, std::nullopt);
  EXPECT_EQ(n.notifiable_id, std::nullopt);
  nlohmann::ordered_json j = n;
  // Both sides are dumped to text so that field order counts too. Absent optionals must appear as
  // explicit nulls instead of being left out.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"id", "n1"},
                                              {"type", "completed"},
                                              {"data", n.data},
                                              {"target_id", nullptr},
                                              {"upload_id", nullptr},
                                              {"notifiable_type", nullptr},
                                              {"notifiable_id", nullptr},
                                              {"read_at", nullptr},
                                              {"created_at", "2025-03-07 14:05:09"}})
                          .dump());
  // The payload leaves as a JSON string, not as a nested object, so a consumer has to parse it a
  // second time.
  EXPECT_TRUE(j.at("data").is_string());

  auto conn = db->conn();
  ASSERT_TRUE(
      conn->execute("UPDATE notifications SET read_at = '2025-03-08 10:00:00', upload_id = NULL, "
                    "notifiable_type = 'upload', notifiable_id = 'u1' WHERE id = 'n1'"));
  auto again = all();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].read_at, std::optional<std::string>("2025-03-08 10:00:00"));
  EXPECT_EQ(again[0].notifiable_type, std::optional<std::string>("upload"));
  EXPECT_EQ(again[0].notifiable_id, std::optional<std::string>("u1"));
}

TEST_F(NotificationsRepo, ABadRequiredColumnFailsTheWholeCollection) {
  ASSERT_TRUE(create_notification(sample("n1", "x")));
  struct Case {
    const char* replace;  // the expression selected in place of one required column
    const char* column;
  };
  // The alias keeps the column's name and position, so only the value is bad. 42 covers the wrong
  // type: it must be rejected, not converted to the text "42".
  const std::vector<Case> cases{
      {"NULL AS data", "data"},
      {"42 AS data", "data"},
      {"NULL AS created_at", "created_at"},
  };
  for (const auto& c : cases) {
    std::string columns(kNotificationColumns);
    const std::string name = c.column;
    // Takes the first occurrence of the name in the list. If the column were missing, find would
    // give npos and replace would throw std::out_of_range.
    const auto pos = columns.find(name);
    columns.replace(pos, name.size(), c.replace);
    auto conn = db->conn();
    auto rows = conn->query_map<Notification>("SELECT " + columns + " FROM notifications", {},
                                              read_notification_row);
    // One unreadable row fails the whole query; it is not skipped, and the error names the column
    // at fault.
    ASSERT_FALSE(rows) << c.replace;
    EXPECT_NE(rows.error().text().find(name), std::string::npos) << rows.error().text();
  }
}

TEST_F(NotificationsRepo, ClearRemovesRowsAndIndexTogether) {
  ASSERT_TRUE(create_notification(sample("n1", "x")));
  ASSERT_TRUE(create_notification(sample("n2", "x")));
  {
    // A delete that the database refuses must leave the index whole.
    auto conn = db->conn();
    // RAISE(ABORT) makes the DELETE on notifications fail, while nothing blocks a delete on the
    // index. Clearing the index on its own would therefore show below as 0 index rows beside 2
    // notifications.
    ASSERT_TRUE(
        conn->execute_batch("CREATE TRIGGER block_delete BEFORE DELETE ON notifications "
                            "BEGIN SELECT RAISE(ABORT, 'blocked'); END;"));
  }
  auto refused = clear_all_notifications();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Erro ao limpar notificações: blocked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications_fts"), 2);

  {
    // With the trigger gone the same call succeeds, so the refusal left nothing behind that blocks
    // a later clear.
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch("DROP TRIGGER block_delete;"));
  }
  ASSERT_TRUE(clear_all_notifications());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications_fts"), 0);
}

TEST(NotificationsRepoWithoutPool, FailsWithThePoolText) {
  // The pool is global state shared by the tests in this process, so it is taken out here and put
  // back at the end. The checks between use EXPECT, since an ASSERT would return early and skip
  // the restore.
  auto taken = take_global_pool();
  EXPECT_EQ(create_notification(sample("n1", "t1")).error(),
            "Database não inicializado. Faça login primeiro.");
  EXPECT_EQ(clear_all_notifications().error(), "Database não inicializado. Faça login primeiro.");
  if (taken) set_global_pool(*taken);
}

}  // namespace
}  // namespace tovrel::database::repositories
