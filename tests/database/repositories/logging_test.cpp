/*
 * Checks the conversions around the log repository without a database: JSON becomes entries or
 * query parameters, and parameters and results become text or JSON again. parse() turns a literal
 * into a JSON value, which the function under test converts or refuses with a message. The tests
 * pin wording and key order, so a reworded message or a reordered field fails here.
 */
#include "database/repositories/logging.hpp"

#include <gtest/gtest.h>

#include "shared/json.hpp"
#include "support/database/log_entries.hpp"

namespace tovrel::database::repositories {
namespace {

// Bad JSON in a test literal is recorded as a failure, and a null value is returned so that an
// empty result is not dereferenced.
nlohmann::json parse(std::string_view text) {
  auto v = shared::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

TEST(SystemLogRecords, EntriesReadFromObjectsAndArrays) {
  // The key "extra" is unknown and ignored. A null userId and an absent stack both read as an
  // unset optional.
  auto obj = log_entry_from_json(parse(R"({
      "timestamp": "2025-03-01T10:00:00Z", "level": 3, "message": "m", "correlationId": "c",
      "userId": null, "metadata": {"k": [1]}, "extra": true,
      "error": {"name": "E", "message": "boom"},
      "context": {"service": "s", "function": "f", "file": "a.ts", "line": 9}})"));
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(obj->timestamp, "2025-03-01T10:00:00Z");
  EXPECT_EQ(obj->level, 3);
  EXPECT_EQ(obj->correlation_id, "c");
  EXPECT_EQ(obj->user_id, std::nullopt);
  EXPECT_EQ(obj->metadata, nlohmann::json::parse(R"({"k": [1]})"));
  ASSERT_TRUE(obj->error.has_value());
  EXPECT_EQ(obj->error->message, "boom");
  EXPECT_EQ(obj->error->stack, std::nullopt);
  ASSERT_TRUE(obj->context.has_value());
  EXPECT_EQ(obj->context->line, 9);

  // The array form is positional: timestamp, level, message, correlation id, user id, metadata,
  // error, context. An unset part needs a null to hold its place. The nested error and context may
  // be arrays too.
  auto arr = log_entry_from_json(
      parse(R"(["t", 1, "m", null, "u", null, ["E", "boom", "at x"], ["s", "f", "a.ts", 2]])"));
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->user_id, "u");
  EXPECT_EQ(arr->metadata, std::nullopt);
  EXPECT_EQ(arr->error->stack, "at x");
  EXPECT_EQ(arr->context->file, "a.ts");

  auto minimal = log_entry_from_json(parse(R"({"timestamp": "t", "level": 0, "message": "m"})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->error || minimal->context || minimal->metadata);
}

TEST(SystemLogRecords, BadInputNamesTheProblem) {
  struct Case {
    std::string json;
    std::string error;  // substring
  };
  // 2147483648 is one above the largest signed 32-bit integer, hence the message about i32. A
  // level of "1" or 1.5 is refused, not coerced. An object may leave out optional fields, but an
  // array must have its full length: 3 elements fail against 8 even though the three required
  // values are there.
  const std::vector<Case> cases = {
      {R"({"level": 1, "message": "m"})", "missing field `timestamp`"},
      {R"({"timestamp": "t", "message": "m"})", "missing field `level`"},
      {R"({"timestamp": "t", "level": "1", "message": "m"})", "for field `level`"},
      {R"({"timestamp": "t", "level": 2147483648, "message": "m"})", "i32"},
      {R"({"timestamp": "t", "level": 1.5, "message": "m"})", "for field `level`"},
      {R"({"timestamp": "t", "level": 1, "message": "m", "error": {"name": "E"}})",
       "missing field `message`"},
      {R"({"timestamp": "t", "level": 1, "message": "m", "context": {"service": "s", "function": "f", "file": "x"}})",
       "missing field `line`"},
      {R"({"timestamp": "t", "level": 1, "message": "m", "context": 5})", "struct ContextInfo"},
      {R"(["t", 1, "m"])", "invalid length 3, expected struct LogEntry with 8 elements"},
      {R"(["t", 1, "m", null, null, null, ["E"], null])",
       "invalid length 1, expected struct ErrorInfo with 3 elements"},
      {R"("texto")", "struct LogEntry"},
  };
  for (const auto& c : cases) {
    auto r = log_entry_from_json(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.json << " -> " << r.error();
  }
  // One bad entry fails the batch.
  auto batch =
      log_entries_from_json(parse(R"([{"timestamp": "t", "level": 1, "message": "m"}, {}])"));
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), "missing field `timestamp`");
}

TEST(SystemLogRecords, QueryParamsAndOutputForms) {
  auto p = query_params_from_json(
      parse(R"({"page": 2, "per_page": 20, "search": "a \"b\"", "level": null})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->page, 2);
  EXPECT_EQ(p->level, std::nullopt);
  EXPECT_EQ(
      debug_text(*p),
      "SystemLogsQueryParams { page: 2, per_page: 20, level: None, correlation_id: None, "
      "context_service: None, search: Some(\"a \\\"b\\\"\"), start_date: None, end_date: None }");
  // Read from JSON, per_page is required; leaving it out is an error and no default steps in.
  auto missing = query_params_from_json(parse(R"({"page": 1})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `per_page`");

  // Few fields are set, so the checks below show that an unset one still has its key, with null
  // for metadata.
  LogRecord r;
  r.id = "i";
  r.context_line = 4;
  SystemLogsPaginatedResult result;
  result.items = {r};
  result.total = 1;
  result.total_pages = 1;
  const auto j = to_json(result);
  EXPECT_EQ(shared::dump_json(j).substr(0, 18), R"({"items":[{"id":"i)");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["items"][0].items()) keys.push_back(k);
  // These keys are not in alphabetical order, so the check fails if to_json moves to an object
  // type that sorts. The outer keys further down happen to be alphabetical and would not reveal
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "level", "message", "correlation_id",
                                            "user_id", "error_name", "error_message", "error_stack",
                                            "context_service", "context_function", "context_file",
                                            "context_line", "metadata", "created_at"}));
  EXPECT_EQ(j["items"][0]["context_line"], 4);
  EXPECT_TRUE(j["items"][0]["metadata"].is_null());
  keys.clear();
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "page", "per_page", "total", "total_pages"}));
}

}  // namespace
}  // namespace tovrel::database::repositories
