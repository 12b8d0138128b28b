// The upload-list rows: acts on many uploads by id with their activity-log entries, long id
// lists, the filter record's refusals and the empty figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/repositories/queue/queue_test.hpp"
#include "interface/ipc/commands.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"

namespace tovrel::interface {
namespace {

using nlohmann::json;

// Sends the upload-list commands through the dispatcher against a seeded queue database, then
// compares three things: the count or record answered, the rows left in uploads and the entries
// left in logs. The command table is built anew for each test, and log capture runs for the
// fixture's whole life. Successful answers and refusals come back through the same helper, so a
// refused call shows up as a text value where a number or record would be.
class UploadListCommands : public test::QueueTest {
 protected:
  // The base fixture goes first, since seeding and the queries need the database it prepares. The
  // harness is an optional because it can only be built once the table is filled.
  void SetUp() override {
    test::QueueTest::SetUp();
    ipc::CommandTable table;
    register_upload_commands(table);
    ipc.emplace(std::move(table));
  }

  json call(const char* command, json args) {
    auto r = ipc->call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    return r ? r->value : json();
  }

  // event_type|level|message of every activity-log entry, oldest first.
  std::vector<std::string> entries() {
    return db->texts(
        "SELECT event_type || '|' || level || '|' || message || '|' || upload_id FROM logs "
        "ORDER BY created_at, message");
  }

  std::optional<test::IpcHarness> ipc;
  test::LogCapture logs;
};

// Entries are written for the rows a retry or cancel changed, not for every id it was given.
TEST_F(UploadListCommands, RetryAndCancelByIdLogOnlyTheRowsTheyChanged) {
  seed({.id = "f1", .status = "failed", .retries = 2, .error = "falhou"});
  seed({.id = "d1", .status = "done"});
  // Four ids give a count of 1: f1 counts once although it is listed twice, d1 is already done and
  // stays so, and "missing" has no row.
  EXPECT_EQ(call("retry_uploads_batch", {{"uploadIds", {"f1", "d1", "missing", "f1"}}}), 1);
  EXPECT_EQ(state_of("f1"), "pending|0|2|1|-");
  EXPECT_EQ(status_of("d1"), "done");
  EXPECT_EQ(entries(), std::vector<std::string>{"upload.retry|info|Upload retry (tentativa 2): "
                                                "f1.jpg|f1"});
  EXPECT_EQ(logs->matching("Upload missing não encontrado para log de retry").size(), 1u);
  // An id whose row exists but did not change is passed over silently; the warning is only for ids
  // without a row.
  EXPECT_TRUE(logs->matching("Upload d1 não encontrado para log de retry").empty());

  // Clears the retry entry, so the next comparison sees only what cancelling writes.
  exec("DELETE FROM logs");
  for (const char* status : {"pending", "retrying", "uploading", "preparing"}) {
    seed({.id = std::string("x-") + status, .status = status});
  }
  // Of the five ids only the pending and retrying rows are cancelled. Uploads being prepared or
  // sent keep their status and get no entry.
  EXPECT_EQ(
      call("cancel_uploads_batch",
           {{"uploadIds", {"x-pending", "x-retrying", "x-uploading", "x-preparing", "gone"}}}),
      2);
  EXPECT_EQ(db->texts("SELECT id || '=' || status FROM uploads WHERE id LIKE 'x-%' ORDER BY id"),
            (std::vector<std::string>{"x-pending=cancelled", "x-preparing=preparing",
                                      "x-retrying=cancelled", "x-uploading=uploading"}));
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                "upload.cancelled|warning|Upload cancelado (manual): x-pending.jpg|x-pending",
                "upload.cancelled|warning|Upload cancelado (manual): x-retrying.jpg|"
                "x-retrying"}));
  EXPECT_EQ(logs->matching("Upload gone não encontrado para log de cancelamento").size(), 1u);

  // An entry that cannot be written is only warned about.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  // The trigger above aborts every insert into logs, yet the retry still counts 1: a failed entry
  // neither undoes nor fails the act itself.
  seed({.id = "f2", .status = "failed"});
  EXPECT_EQ(call("retry_uploads_batch", {{"uploadIds", {"f2"}}}), 1);
  const auto warned =
      logs->matching("Erro ao logar retry de upload f2: Erro ao inserir log: recusado");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "app::database::repositories::uploads_pagination");

  // An empty list is a valid request that changes nothing, not an error and not "all uploads".
  EXPECT_EQ(call("retry_uploads_batch", {{"uploadIds", json::array()}}), 0);
  EXPECT_EQ(call("cancel_uploads_batch", {{"uploadIds", json::array()}}), 0);
}

TEST_F(UploadListCommands, LongIdListsAreOneStatementOrChunks) {
  // Creates just three rows, id01000, id02000 and id03000. The zero padding to five digits must
  // match the format used for the id list below.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3) "
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "SELECT printf('id%05d', i * 1000), 't1', 'a.jpg', '/a.jpg', 1, 'pending' FROM k");
  json ids = json::array();
  // Ten thousand ids of which three exist. The answers must be the total of 3 over the whole list,
  // however the ids are split among statements.
  for (int i = 1; i <= 10000; ++i) ids.push_back(fmt::format("id{:05}", i));
  EXPECT_EQ(call("cancel_uploads_batch", {{"uploadIds", ids}}), 3);
  // Works on the rows cancelled one line earlier, so clearing takes cancelled uploads as well as
  // failed ones.
  EXPECT_EQ(call("clear_failed_uploads_batch", {{"uploadIds", ids}}), 3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 0);
}

TEST_F(UploadListCommands, TheFilterRecordIsReadStrictly) {
  for (const char* command : {"query_uploads_paginated", "get_uploads_stats",
                              "retry_failed_uploads", "clear_failed_uploads"}) {
    // A number given as text, a fraction and a list are all refused; nothing is converted or
    // ignored.
    for (const json& bad : {json("7"), json(1.5), json::array()}) {
      const json answer = call(command, {{"params", {{"monitoring_id", bad}}}});
      ASSERT_TRUE(answer.is_string()) << command;
      EXPECT_TRUE(answer.get<std::string>().starts_with(
          fmt::format("invalid args `params` for command `{}`: data did not match any variant "
                      "of untagged enum MonitoringIdFilter",
                      command)))
          << answer;
    }
    // The refusal happens while arguments are read, so no query has run and no row can have been
    // retried or cleared.
    EXPECT_EQ(ipc->handler_starts(command), 0u) << command;
  }
  // Null is accepted, unlike the values above. With no rows the page is still 1 at the default
  // size of 50, while total_pages is 0.
  EXPECT_EQ(call("query_uploads_paginated", {{"params", {{"monitoring_id", nullptr}}}}),
            json({{"items", json::array()},
                  {"total", 0},
                  {"page", 1},
                  {"per_page", 50},
                  {"total_pages", 0}}));
  // The statistics are a plain list of twelve numbers, so their position carries the meaning.
  EXPECT_EQ(call("get_uploads_stats", {{"params", json::object()}}),
            json({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(call("get_other_active_uploads_stats", {{"targetId", "t1"}}),
            json({{"pending", 0}, {"uploading", 0}}));
}

TEST_F(UploadListCommands, OtherTargetsActiveUploads) {
  for (const char* status :
       {"preparing", "pending", "uploading", "retrying", "done", "failed", "cancelled"}) {
    // Both targets get one row for each of the seven statuses. Asking for t1 must count only t2's
    // rows: including its own would double both figures to 4. Four of the seven statuses are
    // active and split two and two; the finished ones appear in neither figure.
    seed({.id = std::string("t2-") + status, .status = status, .target_id = "t2"});
    seed({.id = std::string("t1-") + status, .status = status});
  }
  EXPECT_EQ(call("get_other_active_uploads_stats", {{"targetId", "t1"}}),
            json({{"pending", 2}, {"uploading", 2}}));
}

}  // namespace
}  // namespace tovrel::interface
