// The notification rows on a real user database with its full-text index: the list, search,
// marking read, the unread count, trimming and clearing the history, and the batch window.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "modules/notifications/notify.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Rows go in as plain SQL through `db` and are then read or changed through `ipc`, so a test
// decides the exact `created_at` and `read_at` a command meets, and can check the tables behind
// the command's back.
class NotificationRowsTest : public test::UserDbTest {
 protected:
  // One notification; `created_at` and `read_at` are SQL expressions.
  void add(const std::string& id, const std::string& created_at, const std::string& data,
           const std::string& read_at = "NULL") {
    // The two times are pasted into the SQL so that an expression such as datetime('now', '-40
    // days') is evaluated; as bound values they would be stored as text. A literal time must
    // therefore bring its own single quotes. `id` and `data` are bound, so the quotes inside the
    // JSON need no escaping. A failed assert leaves only this helper, not the test.
    ASSERT_TRUE(db->conn()->execute(
        fmt::format("INSERT INTO notifications (id, type, data, created_at, read_at) "
                    "VALUES (?1, 'completed', ?2, {}, {})",
                    created_at, read_at),
        {id, data}))
        << id;
  }
  static std::string data(const std::string& title, const Strings& files = {},
                          const std::string& target = "Formatura") {
    // `files` starts as json::array() because the loop may add nothing, and a notification without
    // files must still carry an empty list rather than null.
    json j = {
        {"title", title}, {"message", "m"}, {"target_name", target}, {"files", json::array()}};
    for (const auto& f : files)
      j["files"].push_back({{"name", f}, {"size", 1}, {"path", "/x/" + f}});
    return j.dump();
  }

  test::IpcReply call(const std::string& command, json args = json::object()) {
    auto r = ipc.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    // A missing reply is a non-fatal failure, so an empty reply is handed back and callers can
    // read its fields without touching an empty optional.
    return r ? *r : test::IpcReply{};
  }
  // The ids of a successful list answer, in order.
  Strings ids(const std::string& command, json args) {
    const auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << r.text;
    Strings out;
    // A failed command answers with text instead of an array; the result is then empty, but the
    // check above has already failed the test, so this cannot pass for an empty list.
    if (r.value.is_array()) {
      for (const auto& n : r.value) out.push_back(n["id"].get<std::string>());
    }
    return out;
  }
  // The first column of the first row as text ("NULL" for null).
  std::string one(const std::string& sql) {
    // The inner parentheses turn the query into a scalar subquery: only its first row counts, and
    // a query that finds no row reads as null too. The cast lets counts and times be compared as
    // strings, as in "2".
    const auto v = db->texts("SELECT CAST((" + sql + ") AS TEXT)");
    return v.empty() ? "" : v.front();
  }

  test::IpcHarness ipc{test::storage_rows()};
};

TEST_F(NotificationRowsTest, TheListIsNewestFirstWithItsDefaultLimitAndUnreadFilter) {
  Strings newest_first;
  for (int i = 54; i >= 0; --i) newest_first.push_back(fmt::format("n{:02}", i));
  for (int i = 0; i < 55; ++i) {
    // Row i is created at minute i, so n54 is the newest. Even rows are read and odd ones unread,
    // which leaves 27 unread rows (n01 to n53), few enough for the default limit of 50 not to cut
    // them.
    add(fmt::format("n{:02}", i), fmt::format("'2025-01-01 00:{:02}:00'", i), data("t"),
        i % 2 == 0 ? "'2025-02-01 00:00:00'" : "NULL");
  }
  // The default limit keeps n54 down to n05 and drops the five oldest.
  const Strings first_50(newest_first.begin(), newest_first.begin() + 50);
  Strings unread;
  for (const auto& id : newest_first) {
    if ((std::stoi(id.substr(1)) % 2) == 1) unread.push_back(id);
  }

  struct Case {
    json args;
    Strings expected;
  };
  // A null flag counts as absent. The limit applies after the filter: two unread rows are n53 and
  // n51, whereas cutting first would leave only n53 out of n54 and n53. The largest unsigned limit
  // must return all 55 rows and not be refused.
  const Case cases[] = {
      {json::object(), first_50},
      {{{"onlyUnread", nullptr}}, first_50},
      {{{"onlyUnread", false}}, first_50},
      {{{"onlyUnread", true}}, unread},
      {{{"limit", 0}}, {}},
      {{{"limit", 2}, {"onlyUnread", true}}, {"n53", "n51"}},
      {{{"limit", std::numeric_limits<std::uint64_t>::max()}}, newest_first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ids("get_notifications", c.args), c.expected);
  }
  // Read in table order: the first bad argument is the one named.
  const std::pair<json, const char*> bad[] = {
      {{{"limit", -1}}, "limit"},
      {{{"limit", 2.5}}, "limit"},
      {{{"onlyUnread", "true"}}, "onlyUnread"},
      {{{"limit", "x"}, {"onlyUnread", "x"}}, "limit"},
  };
  for (const auto& [args, key] : bad) {
    SCOPED_TRACE(args.dump());
    const auto r = call("get_notifications", args);
    EXPECT_FALSE(r.ok);
    const std::string prefix =
        std::string("invalid args `") + key + "` for command `get_notifications`: ";
    // rfind with position 0 is a starts-with test. Only the prefix naming the argument and the
    // command is fixed here; the explanation after it may vary.
    EXPECT_EQ(r.value.get<std::string>().rfind(prefix, 0), 0u) << r.text;
  }
}

TEST_F(NotificationRowsTest, RowsAreAnsweredWithTheirStoredDataTextInKeyOrder) {
  // The uneven spaces are deliberate: parsing the data and writing it out again would lose them,
  // so the answer must carry the column's text as a JSON string.
  const std::string stored = R"({ "title": "1 arquivo",   "files": [{"name": "a.jpg"}] })";
  add("n1", "'2025-03-07 14:05:09'", stored);
  const auto r = call("get_notifications");
  ASSERT_TRUE(r.ok) << r.text;
  // The raw text is compared because key order is part of the expectation, and comparing plain
  // json objects would not notice a changed order.
  EXPECT_EQ(r.text,
            R"([{"id":"n1","type":"completed","data":)" + json(stored).dump() +
                R"(,"target_id":null,"upload_id":null,"notifiable_type":null,)"
                R"("notifiable_id":null,"read_at":null,"created_at":"2025-03-07 14:05:09"}])");
}

TEST_F(NotificationRowsTest, SearchTakesAnExpressionAndRanksThenOrdersByAge) {
  add("files", "'2025-01-01 10:00:00'",
      data("3 arquivos enviados", {"casamento_001.jpg", "praia.jpg"}));
  // These two rows hold identical data, so their rank is equal and only `created_at` can decide
  // their order.
  add("older", "'2025-01-01 11:00:00'", data("igual", {}, "Aniversario"));
  add("newer", "'2025-01-01 12:00:00'", data("igual", {}, "Aniversario"));

  struct Case {
    json args;
    Strings expected;
  };
  // The query is an FTS5 expression, so a trailing star matches a prefix and `target_name:`
  // restricts the term to that column. The limit cuts after sorting, which is why one result for
  // "igual" is the newer row. No match is an empty list, not an error.
  const Case cases[] = {
      {{{"query", "praia"}}, {"files"}},  // only in a file name
      {{{"query", "pra*"}}, {"files"}},
      {{{"query", "target_name:Aniversario"}}, {"newer", "older"}},  // equal rank: newest first
      {{{"query", "igual"}, {"limit", 1}}, {"newer"}},
      {{{"query", "igual"}, {"limit", 0}}, {}},
      {{{"query", "nada"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(ids("search_notifications", c.args), c.expected);
  }
}

TEST_F(NotificationRowsTest, AMalformedSearchFailsWhenItsFirstRowIsFetched) {
  add("n1", "'2025-01-01 10:00:00'", data("t"));
  struct Case {
    std::string query;
    std::string expected;
  };
  // FTS5 parses its expression when the query runs, not when the statement is prepared, so the
  // failure carries the message for collecting results. The empty query and the unclosed
  // parenthesis both break off at the end of the text, hence the empty token in "near".
  const Case cases[] = {
      {"\"sem fim", "Erro ao coletar resultados FTS5: unterminated string"},
      {"", "Erro ao coletar resultados FTS5: fts5: syntax error near \"\""},
      {"AND", "Erro ao coletar resultados FTS5: fts5: syntax error near \"AND\""},
      {"(t", "Erro ao coletar resultados FTS5: fts5: syntax error near \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = call("search_notifications", {{"query", c.query}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json(c.expected));
  }
}

TEST_F(NotificationRowsTest, MarkingReadSetsTheTimeAgainAndLeavesTheIndexAlone) {
  add("n1", "'2025-01-01 10:00:00'", data("t"));
  add("n2", "'2025-01-01 10:00:00'", data("t"));

  // An id that matches no row is still a success with a null answer, and both existing rows stay
  // unread.
  const auto unknown = call("mark_notification_as_read", {{"id", "nope"}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.text, "null");
  EXPECT_EQ(one("SELECT COUNT(*) FROM notifications WHERE read_at IS NULL"), "2");

  ASSERT_TRUE(call("mark_notification_as_read", {{"id", "n1"}}).ok);
  EXPECT_NE(one("SELECT read_at FROM notifications WHERE id = 'n1'"), "NULL");
  // The time is moved back to 2000 because two marks within one second would store the same text,
  // and the second write could not be seen.
  ASSERT_TRUE(
      db->conn()->execute("UPDATE notifications SET read_at = '2000-01-01 00:00:00'"
                          " WHERE id = 'n1'"));
  const std::string before = one("SELECT datetime('now')");
  ASSERT_TRUE(call("mark_notification_as_read", {{"id", "n1"}}).ok);
  const std::string again = one("SELECT read_at FROM notifications WHERE id = 'n1'");
  // These timestamps have a fixed width, so comparing them as strings compares them as times.
  // Equality is allowed since both may fall in the same second; a mark that skipped rows already
  // read would leave 2000 and fail.
  EXPECT_GE(again, before);
  EXPECT_EQ(one("SELECT read_at FROM notifications WHERE id = 'n2'"), "NULL");
  // Exactly one index row means the update neither removed the entry nor added a second one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM notifications_fts WHERE notification_id = 'n1'"), "1");
}

TEST_F(NotificationRowsTest, TheUnreadCountAndMarkingAllRead) {
  EXPECT_EQ(call("get_unread_count").text, "0");
  add("read", "'2025-01-01 10:00:00'", data("t"), "'2000-01-01 00:00:00'");
  add("u1", "'2025-01-01 10:00:00'", data("t"));
  add("u2", "'2025-01-01 10:00:00'", data("t"));
  EXPECT_EQ(call("get_unread_count").text, "2");

  const auto marked = call("mark_all_notifications_as_read");
  EXPECT_TRUE(marked.ok);
  EXPECT_EQ(marked.text, "null");
  EXPECT_EQ(call("get_unread_count").text, "0");
  // Marking all touches only unread rows, so the earlier time survives here, while marking a
  // single row overwrites it.
  EXPECT_EQ(one("SELECT read_at FROM notifications WHERE id = 'read'"), "2000-01-01 00:00:00");
  EXPECT_NE(one("SELECT read_at FROM notifications WHERE id = 'u1'"), "NULL");
}

TEST_F(NotificationRowsTest, CleanupDeletesWhatIsOlderThanTheDaysWithThirtyByDefault) {
  struct Case {
    json args;
    int deleted;
  };
  // With rows aged 40 days, 20 days and 1 hour, a limit of 30 removes the first, 10 removes the
  // first two and 0 removes all three. The row dated an hour ahead survives even 0 days.
  const Case cases[] = {
      {json::object(), 1}, {{{"days", nullptr}}, 1}, {{{"days", 30}}, 1},
      {{{"days", 10}}, 2}, {{{"days", 0}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Every case starts from an empty table because the same four ids are inserted again and the
    // remainder is computed as 4 minus the deleted rows.
    ASSERT_TRUE(db->conn()->execute("DELETE FROM notifications"));
    add("d40", "datetime('now', '-40 days')", data("t"));
    add("d20", "datetime('now', '-20 days')", data("t"));
    add("h1", "datetime('now', '-1 hour')", data("t"));
    add("future", "datetime('now', '+1 hour')", data("t"));
    const auto r = call("cleanup_old_notifications", c.args);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, c.deleted);
    const std::string left = std::to_string(4 - c.deleted);
    EXPECT_EQ(one("SELECT COUNT(*) FROM notifications"), left);
    EXPECT_EQ(one("SELECT COUNT(*) FROM notifications_fts"), left);  // the index follows
  }
  ASSERT_TRUE(db->conn()->execute("DELETE FROM notifications"));
  EXPECT_EQ(call("cleanup_old_notifications").text, "0");
  // 4294967296 is one more than an unsigned 32-bit number can hold; it must be refused, since
  // wrapping round would make it 0 days and delete nearly everything.
  for (const json& bad : {json(-1), json(4294967296LL), json(1.5), json("30")}) {
    SCOPED_TRACE(bad.dump());
    const auto r = call("cleanup_old_notifications", {{"days", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>().rfind(
                  "invalid args `days` for command `cleanup_old_notifications`: ", 0),
              0u);
  }
}

TEST_F(NotificationRowsTest, ClearingAllTakesTheIndexWithItOrNothingAtAll) {
  EXPECT_EQ(call("clear_all_notifications").text, "null");  // empty tables
  // The rows must exist before the refusal is tried: a row trigger fires once per deleted row, so
  // on an empty table it would never abort.
  add("n1", "'2025-01-01 10:00:00'", data("casamento"));
  add("n2", "'2025-01-01 10:00:00'", data("casamento"));

  // A second statement that fails leaves the index as it was.
  ASSERT_TRUE(
      db->conn()->execute_batch("CREATE TRIGGER keep BEFORE DELETE ON notifications BEGIN SELECT "
                                "RAISE(ABORT, 'bloqueado'); END"));
  const auto refused = call("clear_all_notifications");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Erro ao limpar notificações: bloqueado"));
  // Finding both rows through the search shows that the index entries removed before the abort
  // were restored.
  EXPECT_EQ(ids("search_notifications", {{"query", "casamento"}}).size(), 2u);

  ASSERT_TRUE(db->conn()->execute_batch("DROP TRIGGER keep"));
  // The same command now succeeds on the same database, so the refused attempt left nothing behind
  // that blocks a later one.
  const auto cleared = call("clear_all_notifications");
  EXPECT_TRUE(cleared.ok) << cleared.text;
  EXPECT_EQ(one("SELECT COUNT(*) FROM notifications"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM notifications_fts"), "0");
  EXPECT_EQ(ids("search_notifications", {{"query", "casamento"}}), Strings{});
}

// ---- the batch window of the running manager ----

class BatchWindowRowsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The published manager outlives a fixture, so it is withdrawn after each test; otherwise the
    // test without a manager would depend on the order of execution. Withdrawing must also succeed
    // when none was published.
    ASSERT_TRUE(modules::notifications::publish_notification_manager(nullptr));
  }
  void start_manager() {
    manager = modules::notifications::NotificationManager::create(
        std::make_shared<platform::RecordingAppHandle>());
    // The fixture keeps its own pointer so that a test can compare the manager's value with what
    // the commands report.
    ASSERT_TRUE(modules::notifications::publish_notification_manager(manager));
  }
  json window() { return ipc.call("get_notification_batch_window_secs")->value; }

  std::shared_ptr<modules::notifications::NotificationManager> manager;
  test::IpcHarness ipc{test::storage_rows()};
};

TEST_F(BatchWindowRowsTest, WithoutAManagerTheWindowReadsThirtyAndCannotBeSet) {
  EXPECT_EQ(window(), 30);
  const auto r = ipc.call("set_notification_batch_window_secs", {{"batchWindowSecs", 10}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->value, "NotificationManager não inicializado");
  // The refused value is not remembered: reading still gives the fallback of 30, not 10.
  EXPECT_EQ(window(), 30);
}

TEST_F(BatchWindowRowsTest, TheStoredWindowIsClampedToFiveThroughThreeHundred) {
  start_manager();
  EXPECT_EQ(window(), 30);
  // Both edges are tried from each side: 4 rises to 5, 301 falls to 300, and 12 passes unchanged.
  // The largest unsigned value must clamp to 300 as well, without overflowing on the way.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 5},     {4, 5},     {5, 5},      {12, 12},
      {300, 300}, {301, 300}, {1000, 300}, {std::numeric_limits<std::uint64_t>::max(), 300}};
  for (const auto& [asked, stored] : cases) {
    SCOPED_TRACE(asked);
    const auto r = ipc.call("set_notification_batch_window_secs", {{"batchWindowSecs", asked}});
    ASSERT_TRUE(r.has_value() && r->ok) << r->text;
    // The answer is the value stored, not the one asked for, so asking for 0 answers 5. The
    // command that reads the window and the manager itself must agree with it.
    EXPECT_EQ(r->value, stored);
    EXPECT_EQ(window(), stored);
    EXPECT_EQ(manager->batch_window_secs(), stored);
  }

  // The last entry has a valid number under the snake_case key, which is not accepted as an alias
  // and so counts as a missing argument.
  for (const json& bad : {json{{"batchWindowSecs", -1}}, json{{"batchWindowSecs", 12.5}},
                          json{{"batchWindowSecs", "30"}}, json{{"batch_window_secs", 30}}}) {
    SCOPED_TRACE(bad.dump());
    const auto r = ipc.call("set_notification_batch_window_secs", bad);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(
        r->value.get<std::string>().rfind(
            "invalid args `batchWindowSecs` for command `set_notification_batch_window_secs`: ", 0),
        0u);
  }
  EXPECT_EQ(ipc.call("set_notification_batch_window_secs", {{"batch_window_secs", 30}})->value,
            "invalid args `batchWindowSecs` for command `set_notification_batch_window_secs`: "
            "command set_notification_batch_window_secs missing required key batchWindowSecs");
  // 300 is left over from the last clamping case, which shows that none of the rejected requests
  // changed the window; reordering those cases changes this number.
  EXPECT_EQ(window(), 300);
}

}  // namespace
}  // namespace tovrel::interface::storage
