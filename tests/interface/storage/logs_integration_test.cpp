// The log rows on a real user database: the interface's system-log batches and page, the
// activity log's entries, pages, counters and cleanups, and the date bounds both pages share.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/storage_rows.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::storage {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

class LogRowsTest : public test::StorageRowsTest {
 protected:
  void SetUp() override {
    StorageRowsTest::SetUp();
    // add_log stores the entry's target_id under a foreign key, so the target t1 used by log() has
    // to exist first.
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')");
  }

  Strings column(const std::string& sql) { return db->texts(sql); }

  // Only the three basic keys; context, metadata, error and correlationId are optional and are
  // added by the tests that need them. Any level can be passed, so a test can send one the table
  // refuses.
  static json entry(const std::string& message, int level = 1) {
    return {{"timestamp", "2025-03-10T12:00:00.000Z"}, {"level", level}, {"message", message}};
  }
  // An activity-log entry as the interface composes it.
  static json log(const std::string& id, const std::string& status) {
    // Has neither message nor event type, which leaves the command to compose both.
    return {{"id", id},
            {"timestamp", "2025-03-10T12:00:00.000Z"},
            {"file_name", "a.jpg"},
            {"file_size", 10},
            {"media_type", "photo"},
            {"target_id", "t1"},
            {"target_name", "Formatura"},
            {"target_type", "album"},
            {"status", status},
            {"retries", 0}};
  }
};

TEST_F(LogRowsTest, ASystemLogBatchStoresEachEntryOnItsOwn) {
  EXPECT_EQ(value("save_system_logs", {{"logs", json::array()}}), nullptr);

  // The entries before a failing one stay; it and the ones after it are not stored.
  const auto failed =
      call("save_system_logs", {{"logs", {entry("primeiro"), entry("nível 7", 7), entry("fim")}}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value.begin().key(), "Database");
  // rfind with position 0 is a starts-with test, used because SQLite appends the failed constraint
  // to this text.
  EXPECT_EQ(failed.value["Database"].get<std::string>().rfind(
                "Erro ao inserir log: CHECK constraint failed", 0),
            0u)
      << failed.text;
  EXPECT_EQ(column("SELECT message FROM system_logs"), Strings{"primeiro"});

  // A batch that cannot be read stores nothing at all.
  json no_line = entry("sem linha");
  // A context may be left out whole, but once given it needs its line.
  no_line["context"] = {{"service", "ui"}, {"function", "f"}, {"file", "a.ts"}};
  json no_time = entry("sem hora");
  no_time.erase("timestamp");
  json fractional = entry("nível 1.5");
  fractional["level"] = 1.5;
  // Each bad entry follows a good one. Had entries been stored while the batch was being read,
  // "antes" would be in the table; the count of 1 below is still "primeiro".
  for (const json& bad : {no_line, no_time, fractional}) {
    const auto r = call("save_system_logs", {{"logs", {entry("antes"), bad}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.value.get<std::string>().rfind("invalid args `logs` for command `save_system_logs`: ", 0),
        0u)
        << r.text;
  }
  EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM system_logs"), Strings{"1"});

  // Metadata is stored as compact JSON with its keys sorted; a text keeps its quotes.
  exec("DELETE FROM system_logs");
  // Each value is paired with the text expected in the column. The object is sent with b before a
  // and d before c, and must come back sorted at both levels; a null must not be stored as the
  // JSON text null.
  const std::pair<json, std::string> metadata[] = {
      {json::parse(R"({"b": 1, "a": {"d": [1, "x"], "c": null}})"),
       R"({"a":{"c":null,"d":[1,"x"]},"b":1})"},
      {"texto", R"("texto")"},
      {nullptr, "NULL"},
      {42, "42"},
  };
  json batch = json::array();
  for (std::size_t i = 0; i < std::size(metadata); ++i) {
    // The message is the index, which lets the loop below find the row belonging to each metadata
    // value.
    batch.push_back(entry(std::to_string(i)));
    batch.back()["metadata"] = metadata[i].first;
  }
  batch.push_back(entry("sem metadata"));
  batch.back()["context"] = {{"service", "ui"}, {"function", "f"}, {"file", "a.ts"}, {"line", 7}};
  ASSERT_EQ(value("save_system_logs", {{"logs", batch}}), nullptr);
  for (std::size_t i = 0; i < std::size(metadata); ++i) {
    EXPECT_EQ(
        column("SELECT metadata FROM system_logs WHERE message = '" + std::to_string(i) + "'"),
        Strings{metadata[i].second});
  }
  // COALESCE is needed because joining NULL to a text with || gives NULL in SQL, which would hide
  // the context values as well.
  EXPECT_EQ(column("SELECT COALESCE(metadata, 'NULL') || context_service || context_line "
                   "FROM system_logs WHERE message = 'sem metadata'"),
            Strings{"NULLui7"});
  // The four entries sent without a context must leave all four context columns NULL, not empty
  // texts.
  EXPECT_EQ(
      column("SELECT CAST(COUNT(*) AS TEXT) FROM system_logs WHERE context_service IS NULL AND "
             "context_function IS NULL AND context_file IS NULL AND context_line IS NULL"),
      Strings{"4"});
}

TEST_F(LogRowsTest, TheSystemLogPageAnswersWhatItClampedTo) {
  json batch = json::array();
  for (int i = 0; i < 3; ++i) {
    batch.push_back(entry(fmt::format("linha {}", i)));
    // One second apart, so the newest-first order is fixed: linha 2, linha 1, linha 0.
    batch.back()["timestamp"] = fmt::format("2025-03-10T12:00:0{}.000Z", i);
  }
  batch[0]["error"] = {{"name", "TypeError"}, {"message", "quota esgotada"}};
  // An empty correlation id is stored as a value of its own, unlike the absent one of the other
  // two entries; a case below filters on it.
  batch[1]["correlationId"] = "";
  ASSERT_EQ(value("save_system_logs", {{"logs", batch}}), nullptr);

  // A size of 0 is raised to 1, which makes three pages for three rows, and page 99 is brought
  // down to page 3. That page holds the oldest row, linha 0, and the answer reports the adjusted
  // numbers.
  const ojson page =
      value("query_system_logs_paginated", {{"params", {{"page", 99}, {"per_page", 0}}}});
  // The id and created_at are made when the row is stored, so they are read from the answer; the
  // remaining text, including the key order kept by ojson, is compared literally.
  const std::string id = page["items"][0]["id"].get<std::string>();
  EXPECT_EQ(page.dump(),
            R"({"items":[{"id":")" + id +
                R"(","timestamp":"2025-03-10T12:00:00.000Z","level":1,"message":"linha 0",)"
                R"("correlation_id":null,"user_id":null,"error_name":"TypeError",)"
                R"("error_message":"quota esgotada","error_stack":null,"context_service":null,)"
                R"("context_function":null,"context_file":null,"context_line":null,)"
                R"("metadata":null,"created_at":")" +
                page["items"][0]["created_at"].get<std::string>() +
                R"("}],"page":3,"per_page":1,"total":3,"total_pages":3})");

  struct Case {
    json params;
    Strings messages;
  };
  // Page -1 is treated as the first. A filter counts as soon as it is given: the empty correlation
  // id finds only the row stored with one, and level 0 finds nothing instead of being taken for no
  // filter.
  const Case cases[] = {
      {{{"page", -1}, {"per_page", 1000}}, {"linha 2", "linha 1", "linha 0"}},
      {{{"page", 1}, {"per_page", 10}, {"search", "quota"}}, {"linha 0"}},  // the error's text
      {{{"page", 1}, {"per_page", 10}, {"correlation_id", ""}}, {"linha 1"}},
      {{{"page", 1}, {"per_page", 10}, {"level", 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const ojson r = value("query_system_logs_paginated", {{"params", c.params}});
    Strings messages;
    for (const auto& item : r["items"]) messages.push_back(item["message"]);
    EXPECT_EQ(messages, c.messages);
  }
  EXPECT_EQ(value("query_system_logs_paginated",
                  {{"params", {{"page", 1}, {"per_page", 1000}}}})["per_page"],
            500);

  // An unclosed quote is a syntax error in a full-text query. It shows up in the count, which runs
  // before the page is read, hence the text about counting.
  const auto unbalanced =
      call("query_system_logs_paginated",
           {{"params", {{"page", 1}, {"per_page", 10}, {"search", "\"aberta"}}}});
  EXPECT_FALSE(unbalanced.ok);
  EXPECT_EQ(unbalanced.value["Database"].get<std::string>().rfind("Erro ao contar logs: ", 0), 0u)
      << unbalanced.text;
  // A size out of range is adjusted, but a missing one is refused while the arguments are read.
  const auto no_size = call("query_system_logs_paginated", {{"params", {{"page", 1}}}});
  EXPECT_FALSE(no_size.ok);
  EXPECT_EQ(no_size.value.get<std::string>().rfind(
                "invalid args `params` for command `query_system_logs_paginated`: ", 0),
            0u);
}

// The same instants in both stored forms in both logs, and bounds as the interface sends them.
TEST_F(LogRowsTest, DateBoundsCompareInstantsInBothLogs) {
  // Comparing these as texts would go wrong: a space sorts before 'T', so "2025-03-10 22:00:00"
  // would come before "2025-03-10T00:00:00". Rows a and g lie just outside the day of March 10 in
  // UTC.
  const std::pair<const char*, const char*> rows[] = {
      {"a", "2025-03-09 23:59:59"}, {"b", "2025-03-10T00:00:00+00:00"},
      {"c", "2025-03-10 02:30:00"}, {"d", "2025-03-10T21:59:58.500Z"},
      {"e", "2025-03-10 22:00:00"}, {"f", "2025-03-10T23:59:59.999+00:00"},
      {"g", "2025-03-11 00:00:00"},
  };
  for (const auto& [name, at] : rows) {
    exec(
        fmt::format("INSERT INTO logs (id, event_type, level, message, created_at) "
                    "VALUES ('{0}', 'upload.completed', 'info', '{0}', '{1}'); "
                    "INSERT INTO system_logs (id, timestamp, level, message) "
                    "VALUES ('{0}', '{1}', 1, '{0}')",
                    name, at));
  }
  using Bound = std::optional<std::string>;
  struct Case {
    Bound from;
    Bound to;
    std::set<std::string> found;
  };
  // Offsets shift the window. With -03:00 the day runs from 03:00 UTC to 02:59:59.999 the next
  // day, giving d to g. With +02:00 it runs from 22:00 on March 9 to 21:59:59.999, so d at
  // 21:59:58.500 is in and e at 22:00:00 is out. An unreadable bound matches no row.
  const Case cases[] = {
      {"2025-03-10", "2025-03-10", {"b", "c", "d", "e", "f"}},  // a date alone: the whole day
      {"2025-03-10 02:30:00", std::nullopt, {"c", "d", "e", "f", "g"}},
      {std::nullopt, "2025-03-10T02:30:00Z", {"a", "b", "c"}},  // a time is used as given
      {"2025-03-10T00:00:00.000-03:00", "2025-03-10T23:59:59.999-03:00", {"d", "e", "f", "g"}},
      {"2025-03-10T00:00:00.000+02:00", "2025-03-10T23:59:59.999+02:00", {"a", "b", "c", "d"}},
      {"", std::nullopt, {}},  // a bound given is a bound applied
      {std::nullopt, " ", {}},
      {"10/03/2025", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} .. {}", c.from.value_or("-"), c.to.value_or("-")));
    json activity = {{"page", 1}, {"per_page", 50}};
    json system = {{"page", 1}, {"per_page", 50}};
    // The same bound goes by different names in the two commands: date_from and date_to for the
    // activity log, start_date and end_date for the system log.
    if (c.from) activity["date_from"] = system["start_date"] = *c.from;
    if (c.to) activity["date_to"] = system["end_date"] = *c.to;
    for (const auto& [command, params] : {std::pair{"query_logs_paginated", activity},
                                          std::pair{"query_system_logs_paginated", system}}) {
      SCOPED_TRACE(command);
      const ojson page = value(command, {{"params", params}});
      std::set<std::string> found;
      for (const auto& item : page["items"]) found.insert(item["message"].get<std::string>());
      EXPECT_EQ(found, c.found);
      // The total comes out right only if the count applies the same bounds as the page; it also
      // catches a row returned twice, which the set would hide.
      EXPECT_EQ(page["total"], c.found.size());
    }
  }
}

TEST_F(LogRowsTest, ActivityEntriesArePagedCountedAndCleared) {
  // No message and no event type: both are composed from the status and the error.
  json failed = log("e1", "error");
  failed["error"] = "timeout";
  ASSERT_EQ(value("add_log", {{"log", failed}}), nullptr);
  ASSERT_EQ(value("add_log", {{"log", log("w1", "warning")}}), nullptr);
  ASSERT_EQ(value("add_log", {{"log", log("s1", "success")}}), nullptr);
  // An entry that does not belong to uploads. It is left out of the page totals and the counters
  // below, which stay at 3, but its event type is listed.
  exec(
      "INSERT INTO logs (id, event_type, level, message, created_at) VALUES "
      "('m1', 'monitoring.started', 'info', 'iniciado', '2025-03-10 12:00:00')");

  const ojson page =
      value("get_logs_paginated", {{"page", 1}, {"pageSize", 2}, {"status", "error"}});
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["page_size"], 2);
  EXPECT_EQ(page["total_pages"], 1);
  ASSERT_EQ(page["logs"].size(), 1u);
  EXPECT_EQ(page["logs"][0]["event_type"], "upload");
  EXPECT_EQ(page["logs"][0]["message"], "Upload error: timeout");
  // The error field repeats the composed message, not the bare "timeout" that was sent.
  EXPECT_EQ(page["logs"][0]["error"], "Upload error: timeout");
  EXPECT_EQ(page["logs"][0]["status"], "error");
  // This page does not adjust its size as the system-log page does: 0 is accepted, gives no rows
  // and reports the largest 64-bit number as the page count.
  const ojson zero = value("get_logs_paginated", {{"page", 1}, {"pageSize", 0}});
  EXPECT_EQ(zero["logs"], ojson::array());
  EXPECT_EQ(zero["total_pages"], std::numeric_limits<std::int64_t>::max());
  // Skipping (page - 1) * 3 rows would not fit in 64 bits for this page, and the command must
  // still answer an empty page with the right total.
  const ojson far = value("get_logs_paginated",
                          {{"page", std::numeric_limits<std::int64_t>::max()}, {"pageSize", 3}});
  EXPECT_EQ(far["logs"], ojson::array());
  EXPECT_EQ(far["total"], 3);

  EXPECT_EQ(value("get_logs_stats").dump(),
            R"({"total":3,"success":1,"errors":1,"warnings":1,"total_size":0})");
  // An empty target id is a filter like any other, and no entry has it.
  EXPECT_EQ(value("get_logs_stats", {{"targetId", ""}})["total"], 0);
  EXPECT_EQ(value("get_event_types"), ojson({"monitoring.started", "upload"}));

  // A target that does not exist is refused by the foreign key, and the reason reaches the caller
  // as a Database error.
  json ghost = log("g1", "success");
  ghost["target_id"] = "ghost";
  const auto refused = call("add_log", {{"log", ghost}});
  EXPECT_EQ(refused.value,
            json({{"Database", "Erro ao inserir log: FOREIGN KEY constraint failed"}}));
  json incomplete = log("i1", "success");
  incomplete.erase("retries");
  EXPECT_EQ(call("add_log", {{"log", incomplete}})
                .value.get<std::string>()
                .rfind("invalid args `log` for command `add_log`: ", 0),
            0u);

  ASSERT_EQ(value("clear_all_logs"), nullptr);
  EXPECT_EQ(column("SELECT id FROM logs"), Strings{"m1"});  // outside the upload scope
}

TEST_F(LogRowsTest, CleanupsDeleteWhatIsOlderAndSaySo) {
  exec(
      "INSERT INTO logs (id, event_type, level, message, created_at) VALUES "
      "('old', 'monitoring.started', 'info', 'm', datetime('now', '-40 days')), "
      "('new', 'upload', 'info', 'm', datetime('now', '-1 day')); "
      "INSERT INTO system_logs (id, timestamp, level, message) VALUES "
      "('old', datetime('now', '-40 days'), 1, 'm'), ('new', datetime('now', '-1 day'), 1, 'm')");
  test::LogCapture logs;
  EXPECT_EQ(value("cleanup_old_logs", {{"days", -1}}), 0);  // no cutoff: nothing goes
  // The 40-day-old row goes although it is a monitoring entry: this cleanup looks at age alone,
  // while clear_all_logs above keeps such entries.
  EXPECT_EQ(value("cleanup_old_logs", {{"days", 30}}), 1);
  EXPECT_EQ(value("cleanup_old_system_logs", {{"days", 30}}), 1);
  EXPECT_EQ(column("SELECT id FROM logs"), Strings{"new"});
  EXPECT_EQ(column("SELECT id FROM system_logs"), Strings{"new"});
  for (const char* line : {"[Interface] - limpando logs antigos (30 dias)",
                           "[Interface] - 1 logs antigos removidos com sucesso",
                           "[Interface] - limpando system logs antigos (30 dias)",
                           "[Interface] - 1 system logs antigos removidos"}) {
    // Each line must appear once, so the earlier call with -1 may not have logged the same text;
    // its day count differs.
    const auto found = logs->matching(line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0].level, telemetry::Level::Info);
    EXPECT_EQ(found[0].target, "app::interface::storage::logs");
  }
  EXPECT_EQ(call("cleanup_old_logs").value,
            "invalid args `days` for command `cleanup_old_logs`: command cleanup_old_logs missing "
            "required key days");
}

// An album's log pages, newest first, walk its rows in order: no sort of every row of the album
// with its details, which at 200,000 rows took seconds and hundreds of MB.
TEST_F(LogRowsTest, AnAlbumsLogPageReadsOnlyItsOwnRows) {
  // With 4,000 characters of details in each row, 3,000 rows carry about 12 MB, enough for a sort
  // of the whole album to stand out in the memory check.
  constexpr int kRows = 3000;
  exec("INSERT INTO targets (id, type, name) VALUES ('t2', 'album', 'Outro')");
  // Every hundredth row goes to t2, 30 in all, leaving 2,970 to t1. At 50 a page that makes 60
  // pages: the last skips 59 * 50 = 2,950 rows and has the 20 oldest, l20 to l1. One second per
  // row keeps the order unambiguous.
  exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
      "SELECT 'l' || i, 'upload.completed', 'info', 'IMG_' || i, printf('%.4000c', 'x'), "
      "CASE WHEN i % 100 = 0 THEN 't2' ELSE 't1' END, "
      "datetime('2025-03-10 00:00:00', '+' || i || ' seconds') FROM n",
      kRows));
  // The first page and the last (20 rows: the album's oldest, newest first).
  const struct {
    int page;
    std::size_t rows;
    const char* newest;
    const char* oldest;
  } pages[] = {{1, 50, "l2999", "l2950"}, {60, 20, "l20", "l1"}};  // l3000 is the other album's
  for (const auto& page : pages) {
    SCOPED_TRACE(page.page);
    sqlite3_int64 used = 0;
    sqlite3_int64 highest = 0;
    // The last argument, 1, resets SQLite's high-water mark to the present use, so the peak read
    // after the query belongs to that query. A page of 50 rows needs about 200 KB of details, far
    // below the 4 MiB allowed.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 1);
    const ojson answer =
        value("query_logs_paginated",
              {{"params", {{"page", page.page}, {"per_page", 50}, {"target_id", "t1"}}}});
    sqlite3_int64 now = 0;
    // Reads the peak without resetting it. The current use has to be received as well, but only
    // the peak is compared.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &highest, 0);
    EXPECT_EQ(answer["total"], kRows - kRows / 100);
    ASSERT_EQ(answer["items"].size(), page.rows);
    EXPECT_EQ(answer["items"][0]["id"], page.newest);
    EXPECT_EQ(answer["items"][page.rows - 1]["id"], page.oldest);
    // A sort of the page and every row before it held their details (12 MB for the last).
    EXPECT_LT(highest - used, sqlite3_int64{4} << 20);
  }
}

}  // namespace
}  // namespace tovrel::interface::storage
