/*
 * Checks that a queue item survives the trip between its struct and its JSON text, and that
 * malformed records are refused with an error naming the culprit. Most inputs start from one valid
 * record left open at its end, which a helper extends with additional fields and closes. The write
 * test goes the other way, fixing the key order and reading the written text back. A last test
 * covers the placeholder list used to build SQL.
 */
#include "database/repositories/queue/queue_item.hpp"

#include <gtest/gtest.h>

#include <string>

#include "database/repositories/common.hpp"
#include "shared/json.hpp"

namespace tovrel::database::repositories::queue {
namespace {

// Has no closing brace on purpose: tests append fields or cut one out before adding it.
constexpr std::string_view kMinimal =
    R"({"id":"u1","target_id":"t1","target_name":"Formatura","target_type":"album",)"
    R"("file_name":"a.jpg","file_path":"/f/a.jpg","file_size":10,"status":"pending",)"
    R"("progress":0,"retries":0)";

std::string with(std::string_view extra) {
  std::string text(kMinimal);
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(QueueItemJson, MinimalRecordLeavesOptionalsAbsent) {
  // A field given as null and one left out, like `monitoring_id` here, both read as absent, and an
  // unknown key is skipped whatever its value.
  auto item = QueueItem::parse(with(R"("folder_id":null,"unknown":[1,2])"));
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->id, "u1");
  EXPECT_EQ(item->file_size, 10);
  EXPECT_FALSE(item->folder_id.has_value());
  EXPECT_FALSE(item->monitoring_id.has_value());
}

TEST(QueueItemJson, RefusesBadInput) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Integers must be written as integers: 12.0 is refused although it is whole, and
  // 9223372036854775808 is one past the largest signed 64-bit value.
  const Case cases[] = {
      {R"({"id":"u1"})", "missing field `target_id`"},
      {with(R"("file_id":12.5)"), "`file_id`"},
      {with(R"("file_id":12.0)"), "`file_id`"},
      {with(R"("file_id":9223372036854775808)"), "`file_id`"},
      {with(R"("monitoring_id":"12")"), "`monitoring_id`"},
      {with(R"("error":5)"), "`error`"},
      {with(R"("id":"again")"), "duplicate field `id`"},
      {"[1]", "struct QueueItem"},
      {with("") + "x", ""},
  };
  for (const auto& c : cases) {
    auto item = QueueItem::parse(c.text);
    ASSERT_FALSE(item.has_value()) << c.text;
    EXPECT_NE(item.error().find(c.error_part), std::string::npos) << item.error();
  }
  std::string no_status(kMinimal);
  // The 19 characters are the status pair with its trailing comma, so what remains is still valid
  // JSON.
  no_status.replace(no_status.find(R"("status":"pending",)"), 19, "");
  EXPECT_EQ(QueueItem::parse(no_status + "}").error(), "missing field `status`");
}

TEST(QueueItemJson, WritesAllKeysInOrderAndReadsBack) {
  // The two ids are the smallest and largest 64-bit values, so a detour through floating point
  // would change them.
  QueueItem item = *QueueItem::parse(with(
      R"("file_id":-9223372036854775808,"checksum":"abc","monitoring_id":9223372036854775807)"));
  const auto json = item.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"id",
                                             "target_id",
                                             "target_name",
                                             "target_type",
                                             "file_id",
                                             "folder_id",
                                             "folder_name",
                                             "subfolder",
                                             "file_name",
                                             "file_path",
                                             "file_size",
                                             "file_mime",
                                             "file_extension",
                                             "media_type",
                                             "checksum",
                                             "status",
                                             "progress",
                                             "retries",
                                             "error",
                                             "discovered_at",
                                             "upload_started_at",
                                             "uploaded_at",
                                             "monitoring_id"};
  // Comparing whole lists makes an added, lost or moved key fail.
  EXPECT_EQ(keys, expected);
  // Absent optionals are written as null, not left out, and read back as absent.
  EXPECT_TRUE(json["folder_id"].is_null());
  EXPECT_EQ(QueueItem::parse(shared::dump_json(json)).value(), item);
}

TEST(SqlPlaceholders, JoinsWithoutBlanks) {
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
}

}  // namespace
}  // namespace tovrel::database::repositories::queue
