/*
 * Checks the log records and the query parameters without a database: mapping between status and
 * level, reading JSON with its refusals, writing JSON in a fixed key order, and building the WHERE
 * clause. A reader returns either the value or an error text, and the refusal tables look only for
 * a fragment of that text. Several tests write a value, parse the result and compare, so a reader
 * and its writer have to change together.
 */
#include "database/repositories/logs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/repositories/logs_pagination.hpp"

namespace tovrel::database::repositories {
namespace {

// Every required field of Log, as the interface sends it.
nlohmann::json minimal_log() {
  // A json object of this type keeps its keys sorted, so the dumped text is not in field order.
  // When a test expects a certain missing field to be named first, that order comes from the
  // reader.
  return {{"id", "log-1"},
          {"timestamp", "2025-03-10T12:00:00+00:00"},
          {"file_name", "a.jpg"},
          {"file_size", 2048},
          {"media_type", "photo"},
          {"target_id", "t1"},
          {"target_name", "Formatura"},
          {"target_type", "album"},
          {"status", "success"},
          {"retries", 1}};
}

// Adds or replaces one key. The base is taken by value, so the caller's object stays as it was and
// can be used for the next case.
nlohmann::json with(nlohmann::json base, const std::string& key, nlohmann::json value) {
  base[key] = std::move(value);
  return base;
}

// Erasing a key that is not there does nothing, so a misspelt key would leave the record complete.
nlohmann::json without(nlohmann::json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(LogRecords, LevelAndStatusMappings) {
  // The same input is passed once as a status and once as a level, with one expected answer for
  // each direction.
  struct Case {
    std::string in;
    std::string level_of_status;
    std::string status_of_level;
  };
  // Only the exact lower-case words error and warning keep their meaning. Anything else, the empty
  // text and "Error" included, becomes info as a level and success as a status.
  const std::vector<Case> cases = {
      {"error", "error", "error"},    {"warning", "warning", "warning"},
      {"success", "info", "success"}, {"info", "info", "success"},
      {"debug", "info", "success"},   {"", "info", "success"},
      {"Error", "info", "success"},   {"SUCCESS", "info", "success"},
      {"Success", "info", "success"}, {"ok", "info", "success"},
      {"WARNING", "info", "success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(map_status_to_level(c.in), c.level_of_status);
    EXPECT_EQ(LogsDb::map_level_to_status(c.in), c.status_of_level);
  }
}

TEST(LogRecords, LogReaderRefusals) {
  const auto base = minimal_log();
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Duplicate keys need raw text, since a json object cannot hold the same key twice. The name
  // fileName does not stand in for file_name, so the field still counts as missing. For file_size,
  // 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {R"("log")", "struct Log"},
      {"42", "struct Log"},
      {"true", "struct Log"},
      {"null", "struct Log"},
      {"[]", "struct Log"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {without(with(base, "fileName", "a.jpg"), "file_name").dump(), "missing field `file_name`"},
      // several absent: the first in field order is named
      {without(without(base, "retries"), "timestamp").dump(), "missing field `timestamp`"},
      {R"({})", "missing field `id`"},
      // a wrong value is reported before an absent field
      {without(with(base, "retries", "1"), "id").dump(), "retries"},
      {with(base, "file_size", 10.5).dump(), "file_size"},
      {with(base, "file_size", "10").dump(), "file_size"},
      {with(base, "file_size", true).dump(), "file_size"},
      {with(base, "file_size", 9223372036854775808ull).dump(), "file_size"},
      {with(base, "file_size", nullptr).dump(),
       "file_size"},  // null is no value for a required field
      {with(base, "id", 7).dump(), "id"},
      {with(base, "event_type", 3).dump(), "event_type"},
      {with(base, "folder_id", 1.5).dump(), "folder_id"},
      {with(base, "status", nullptr).dump(), "status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto log = Log::parse(c.text);
    // Must stop the test if the text was accepted, because the next line reads the error.
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().find(c.error_part), std::string::npos) << log.error();
  }
}

TEST(LogRecords, LogReaderAccepts) {
  auto base = minimal_log();
  base["eventType"] = "upload.started";  // names no field: ignored
  // For an optional field null means the same as leaving it out; a required field refuses it.
  base["folder_id"] = nullptr;
  base["duration_ms"] = 1530;
  // Sizes are signed and the reader sets no lower limit, so a negative one passes through
  // unchanged.
  base["file_size"] = -5;
  const auto log = Log::parse(base.dump());
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->id, "log-1");
  EXPECT_EQ(log->event_type, std::nullopt);
  EXPECT_EQ(log->folder_id, std::nullopt);
  EXPECT_EQ(log->duration_ms, 1530);
  EXPECT_EQ(log->file_size, -5);
  EXPECT_TRUE(Log::parse(with(minimal_log(), "file_size", 0).dump()));

  // Written back in declaration order with every field, then read again unchanged.
  const auto written = log->to_json();
  // Collected in the order of iteration, which shows declaration order only if to_json builds an
  // object that keeps insertion order. A plain json object would list the keys alphabetically.
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  const std::vector<std::string> order = {
      "id",          "timestamp",        "event_type",      "message",     "file_id",
      "upload_id",   "monitoring_id",    "notification_id", "file_name",   "file_size",
      "media_type",  "target_id",        "target_name",     "target_type", "folder_id",
      "folder_name", "status",           "error",           "error_code",  "duration_ms",
      "retries",     "upload_speed_bps", "checksum"};
  EXPECT_EQ(keys, order);
  // An unset optional is written as null and not left out, so a written record always carries the
  // same 23 keys.
  EXPECT_TRUE(written["checksum"].is_null());
  const auto again = Log::parse(written.dump());
  ASSERT_TRUE(again) << again.error();
  // Holds because the nulls are read back as empty optionals. The ignored eventType key never
  // reached the record.
  EXPECT_EQ(*again, *log);
}

TEST(LogRecords, DetailsTextIsCompactWithEveryKey) {
  // Five optionals are left unset on purpose, to show where their nulls appear between the other
  // keys.
  LogDetails d{.file_name = "IMG_0001.jpg",
               .file_size = 2048,
               .media_type = "photo",
               .target_name = "Formatura",
               .target_type = "album",
               .duration_ms = 1530,
               .retries = 1};
  EXPECT_EQ(d.to_text(), R"({"file_name":"IMG_0001.jpg","file_size":2048,"media_type":"photo",)"
                         R"("target_name":"Formatura","target_type":"album","folder_id":null,)"
                         R"("folder_name":null,"error_code":null,"duration_ms":1530,"retries":1,)"
                         R"("upload_speed_bps":null,"checksum":null})");
  const auto back = LogDetails::parse(d.to_text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);

  // Text that is not UTF-8 (a Linux file name) is still written.
  d.file_name = "a\xFF.jpg";
  EXPECT_NE(d.to_text().find("\"file_name\":\"a"), std::string::npos);
}

TEST(LogRecords, DetailsReaderRefusals) {
  // A complete text to build on: members not named here keep their defaults and are still written.
  const std::string good = LogDetails{.file_name = "a", .media_type = "photo"}.to_text();
  struct Case {
    std::string text;
    std::optional<std::string> error_part;  // none: accepted
  };
  // White space around the object is accepted, but any further text after it is refused, even a
  // second valid object. The duplicate key is reported although other required fields are absent
  // too.
  const std::vector<Case> cases = {
      {good, std::nullopt},
      {" \n" + good + " \t\n", std::nullopt},
      {good + "x", "line"},
      {good + good, "line"},
      {R"({"file_name":"a","file_size":1,"media_type":"p","target_name":"n","target_type":"album"})",
       "missing field `retries`"},
      {R"("text")", "struct LogDetails"},
      {R"({"file_name":"a","file_name":"b"})", "duplicate field `file_name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = LogDetails::parse(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(d) << d.error();
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().find(*c.error_part), std::string::npos) << d.error();
  }
}

TEST(LogRecords, QueryParamsReader) {
  struct Case {
    std::string text;
    std::optional<std::string> error_part;
  };
  // The page is an unsigned 64-bit number: 18446744073709551615 is its largest value and is
  // accepted, while -1 and 1.0 are refused. Zero is fine for the reader, as the query deals with
  // it. An unknown key such as orderBy does no harm.
  const std::vector<Case> cases = {
      {R"({"page":1,"per_page":20})", std::nullopt},
      {R"({"page":0,"per_page":0,"level":"","search":null,"orderBy":"level"})", std::nullopt},
      {R"({"page":18446744073709551615,"per_page":1})", std::nullopt},
      {R"({"per_page":20})", "missing field `page`"},
      {R"({"page":1})", "missing field `per_page`"},
      {R"({"page":-1,"per_page":20})", "page"},
      {R"({"page":1.0,"per_page":20})", "page"},
      {R"({"page":1,"per_page":20,"level":1})", "level"},
      {R"({"page":1,"per_page":20,"page":2})", "duplicate field `page`"},
      {R"([1,20])", "struct LogsQueryParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = LogsQueryParams::parse(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(p) << p.error();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find(*c.error_part), std::string::npos) << p.error();
  }
  const auto p = LogsQueryParams::parse(R"({"page":2,"per_page":5,"level":""})");
  ASSERT_TRUE(p);
  // The empty text stays a set value and does not turn into none. The difference counts, because
  // an empty level filters out every row while no level filters nothing.
  EXPECT_EQ(p->level, std::optional<std::string>(""));
  EXPECT_EQ(p->debug_text(),
            "LogsQueryParams { page: 2, per_page: 5, level: Some(\"\"), event_type: None, "
            "target_id: None, search: None, order_by: None, order_dir: None, date_from: None, "
            "date_to: None }");
}

TEST(LogRecords, ResultWritersKeepFieldOrderAndNulls) {
  // total_size is not set here and must still be written, as 0.
  LogsStats stats{.total = 3, .success = 1, .errors = 1, .warnings = 1};
  EXPECT_EQ(stats.to_json().dump(),
            R"({"total":3,"success":1,"errors":1,"warnings":1,"total_size":0})");

  // A page without logs writes an empty array, not null, and keeps its key in first place.
  LogsPage page{.total = 0, .page = 1, .page_size = 20, .total_pages = 0};
  EXPECT_EQ(page.to_json().dump(),
            R"({"logs":[],"total":0,"page":1,"page_size":20,"total_pages":0})");

  // Only the five required texts are set, so the nine optional fields have to appear as null in
  // their places between message and created_at.
  LogEntryPaginated e{.id = "x",
                      .event_type = "upload",
                      .level = "info",
                      .message = "m",
                      .created_at = "2025-03-10 12:00:00"};
  LogsPaginatedResult result{.items = {e}, .total = 1, .page = 1, .per_page = 20, .total_pages = 1};
  EXPECT_EQ(result.to_json().dump(),
            R"({"items":[{"id":"x","event_type":"upload","level":"info","message":"m",)"
            R"("details":null,"target_id":null,"target_name":null,"file_id":null,)"
            R"("file_path":null,"file_name":null,"upload_id":null,"monitoring_id":null,)"
            R"("notification_id":null,"created_at":"2025-03-10 12:00:00"}],)"
            R"("total":1,"page":1,"per_page":20,"total_pages":1})");
}

TEST(LogRecords, WhereClauseBindsEveryValue) {
  // Without filters the clause is empty, with no bare WHERE left over, so it can be put into a
  // statement as it is.
  EXPECT_EQ(build_where_clause({}).text, "");
  EXPECT_TRUE(build_where_clause({}).params.empty());

  LogsQueryParams p{.level = "info",
                    .event_type = "upload.started",
                    .target_id = "t'1",
                    .search = "50%",
                    .date_from = "2025-03-10",
                    .date_to = "2025-03-10"};
  const auto clause = build_where_clause(p);
  // Only the beginning is compared, which leaves the wording of the date conditions free to
  // change.
  EXPECT_TRUE(clause.text.starts_with(
      "WHERE level = ? AND event_type = ? AND target_id = ? AND (message LIKE ? OR details "
      "LIKE ?) AND "))
      << clause.text;
  // The values may appear only among the parameters. The quote in t'1 would end a string literal
  // if it were written into the SQL.
  EXPECT_EQ(clause.text.find("t'1"), std::string::npos);
  EXPECT_EQ(clause.text.find("2025"), std::string::npos);
  // In the order of the placeholders. The search text is bound twice, for message and for details,
  // and gets a percent sign on each side without its own being escaped: "50%" becomes "%50%%". The
  // dates are bound as given.
  const std::vector<std::string> values = {"info",  "upload.started", "t'1",       "%50%%",
                                           "%50%%", "2025-03-10",     "2025-03-10"};
  std::vector<std::string> bound;
  // std::get throws if a parameter is not held as text, so this also checks the type of each bound
  // value.
  for (const auto& v : clause.params) bound.push_back(std::get<std::string>(v.storage()));
  EXPECT_EQ(bound, values);
}

}  // namespace
}  // namespace tovrel::database::repositories
