// The upload-area rows on a real user database: the answer form of each command before login,
// single queue items, the per-target queue, recovery and the statistics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "database/schema.hpp"
#include "interface/ipc/commands.hpp"
#include "interface/upload/queue.hpp"
#include "support/database/pool_slot.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"

namespace tovrel::interface {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace held_uploads = database::repositories::queue::held_uploads;

// Calls upload commands by name with JSON arguments and compares the answer, then reads the tables
// or the captured log to see what the call left behind. The first test empties the global pool and
// sees the error forms; the others share a fixture that joins the command harness and a log
// capture to a queue database. Two tests call the clear directly so that they can pass their own
// wait function. The last ones complete uploads or open the counts table through database
// functions, to check figures that must outlive the rows.
constexpr const char* kNoDatabase = "Database não inicializado. Faça login primeiro.";

// The table is moved into the harness, so each call builds an independent one that knows the
// upload commands only.
test::IpcHarness upload_rows() {
  ipc::CommandTable table;
  register_upload_commands(table);
  return test::IpcHarness(std::move(table));
}

// File name and path come from the id: 'a' gives a.jpg and /f/a.jpg. The target must exist in the
// database, as the foreign key refuses the insert otherwise.
json minimal_item(const std::string& id, const std::string& target = "t1") {
  return {{"id", id},
          {"target_id", target},
          {"target_name", "Formatura"},
          {"target_type", "album"},
          {"file_name", id + ".jpg"},
          {"file_path", "/f/" + id + ".jpg"},
          {"file_size", 10},
          {"status", "pending"},
          {"progress", 0},
          {"retries", 0}};
}

TEST(UploadCommandsBeforeLogin, EachAnswersInItsOwnForm) {
  // The ready flag and the pool are global, so a test run earlier in the same process could have
  // left a database behind; both are reset.
  database::DATABASE_READY.store(false);
  (void)database::take_global_pool();
  auto ipc = upload_rows();
  // The same missing database is reported under two tags. Which tag a command uses is part of its
  // answer, so the table below fixes it for each one.
  const json internal = {{"Internal", kNoDatabase}};
  const json in_database = {{"Database", kNoDatabase}};
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  // The two recovery commands answer a bare string instead of a tagged object, and a few others
  // put a prefix before the common text. Several commands get an empty list and still fail, which
  // shows that the database is asked for even when there is nothing to do.
  const std::vector<Case> cases = {
      {"add_manual_upload_items_batch",
       {{"paths", json::array()}, {"targetId", "t1"}},
       {{"Database", std::string("Erro ao buscar info do target: ") + kNoDatabase}}},
      {"add_queue_item", {{"item", minimal_item("a")}}, internal},
      {"add_queue_items_batch", {{"items", json::array()}}, internal},
      {"get_queue_items", json::object(), internal},
      {"retry_queue_item", {{"id", "a"}}, internal},
      {"delete_queue_item", {{"id", "a"}}, internal},
      {"update_queue_item_status", {{"id", "a"}, {"status", "done"}, {"progress", 100}}, internal},
      {"query_uploads_paginated", {{"params", json::object()}}, in_database},
      {"get_uploads_stats", {{"params", json::object()}}, in_database},
      {"get_other_active_uploads_stats", {{"targetId", "t1"}}, in_database},
      {"retry_failed_uploads", {{"params", json::object()}}, in_database},
      {"retry_uploads_batch", {{"uploadIds", json::array()}}, in_database},
      {"cancel_uploads_batch", {{"uploadIds", json::array()}}, in_database},
      {"clear_failed_uploads_batch", {{"uploadIds", json::array()}}, in_database},
      {"clear_failed_uploads", {{"params", json::object()}}, in_database},
      {"retry_failed_uploads_by_target", json::object(), in_database},
      {"clear_target_queue", {{"targetId", "t1"}}, internal},
      {"clear_pending_items", {{"targetId", "t1"}}, internal},
      {"clear_completed_and_failed", {{"targetId", "t1"}}, internal},
      {"clear_done_queue_items", json::object(), internal},
      {"force_recover_all_uploads", json::object(),
       std::string("Erro na recuperação forçada: ") + kNoDatabase},
      {"recover_stalled_uploads", json::object(),
       std::string("Erro ao recuperar uploads: ") + kNoDatabase},
      {"get_queue_stats", json::object(), internal},
      {"get_upload_stats",
       json::object(),
       {{"Database", std::string("Erro ao coletar estatísticas: ") + kNoDatabase}}},
  };
  // One capture spans the whole loop, so the count after it shows that the clear warning was
  // logged once over all these calls.
  const test::LogCapture logs;
  for (const auto& c : cases) {
    auto r = ipc.call(c.command, c.args);
    ASSERT_TRUE(r.has_value()) << c.command;
    EXPECT_FALSE(r->ok) << c.command;
    EXPECT_EQ(r->value, c.answer) << c.command;
  }
  EXPECT_EQ(logs->matching("Limpando TODOS os itens do target").size(), 1u)
      << "the warning comes before the pool";
}

class UploadCommands : public test::QueueTest {
 protected:
  // A row with its discovery time, for the list order.
  void row(const std::string& id, const std::string& status, const std::string& discovered_at,
           const std::string& target = "t1") {
    // Columns left out, file_id among them, take their defaults, so such a row is not linked to an
    // entry in files.
    exec(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, "
        "discovered_at) VALUES (?, ?, ?, ?, 10, ?, ?)",
        {id, target, id + ".jpg", "/f/" + id + ".jpg", status, discovered_at});
  }

  std::vector<std::string> ids_of(const json& items) {
    std::vector<std::string> out;
    // Keeps the order of the answer, since the list test compares order as well as content.
    for (const auto& item : items) out.push_back(item.at("id"));
    return out;
  }

  json call_ok(const char* command, json args = json::object()) {
    auto r = ipc.call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command;
    // A null here equals the answer of a command that returns nothing, but the failed expectation
    // above has already marked the test.
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok) << command << ": " << r->text;
    return r->value;
  }

  // The harness and the capture belong to the fixture object, which is new for each test, so log
  // counts do not carry over from one test to the next.
  test::IpcHarness ipc = upload_rows();
  test::LogCapture logs;
};

TEST_F(UploadCommands, FilesAddedByHandThroughTheRow) {
  exec("UPDATE targets SET collection_id = 'col-9' WHERE id = 't1'");  // no web-service call
  const auto dir = test::fresh_dir("picked");
  const auto photo = (dir / "foto.jpg").string();
  std::ofstream(photo) << "jpeg";
  // Two paths go in and 1 comes back: nota.txt is not a photo and was never written to disk, so
  // only foto.jpg is queued.
  EXPECT_EQ(
      call_ok("add_manual_upload_items_batch", {{"paths", {photo, (dir / "nota.txt").string()}},
                                                {"targetId", "t1"},
                                                {"folderId", 7},
                                                {"folderName", "Festa"}}),
      1);
  // The size 4 is the length of the text "jpeg" written above, so it was measured on disk and not
  // taken from the caller.
  EXPECT_EQ(scalar<std::string>("SELECT status || '|' || folder_id || '|' || folder_name || '|' || "
                                "file_size FROM uploads"),
            "pending|7|Festa|4");
  EXPECT_EQ(call_ok("add_manual_upload_items_batch",
                    {{"paths", {photo}}, {"targetId", "t1"}, {"folderId", nullptr}}),
            0)
      << "already queued";
  // The target is checked even when the list of paths is empty.
  auto unknown =
      ipc.call("add_manual_upload_items_batch", {{"paths", json::array()}, {"targetId", "t9"}});
  EXPECT_EQ(unknown->value, json({{"Validation", "Target t9 não encontrado"}}));
  // A folder id sent as text fails while the arguments are read, so the answer is a plain string
  // that names the argument and not a tagged error.
  auto text_id = ipc.call("add_manual_upload_items_batch",
                          {{"paths", json::array()}, {"targetId", "t1"}, {"folderId", "7"}});
  EXPECT_TRUE(text_id->value.get<std::string>().starts_with(
      "invalid args `folderId` for command `add_manual_upload_items_batch`"));
}

// Pending rows come first whatever their time: x2, found at :09, is listed before u1, found at
// :02. Time then orders the pending rows among themselves, so p2 (:01) precedes p1 (:03). The
// other six rows share one time and are expected in the order they are inserted here.
TEST_F(UploadCommands, QueueItemsByStatusTextOrderAndPage) {
  row("p1", "pending", "2025-01-01 10:00:03");
  row("p2", "pending", "2025-01-01 10:00:01");
  row("u1", "uploading", "2025-01-01 10:00:02");
  row("r1", "retrying", "2025-01-01 10:00:02");
  row("f1", "failed", "2025-01-01 10:00:02");
  row("c1", "cancelled", "2025-01-01 10:00:02");
  row("d1", "done", "2025-01-01 10:00:02");
  row("pr1", "preparing", "2025-01-01 10:00:02");
  row("x2", "pending", "2025-01-01 10:00:09", "t2");
  using Ids = std::vector<std::string>;
  struct Case {
    json args;
    Ids expected;
  };
  // Status is a comma list whose parts are trimmed, and a trailing comma adds nothing. Empty text
  // matches no row, while null or no status means no filter. Only uppercase DESC reverses the
  // order; 'desc' leaves it ascending. Searching for r1 also finds pr1, as the text may stand
  // inside a longer name. A limit of 2 with an offset of 2 skips p2 and p1 and gives x2 and u1,
  // and a limit of -1 does not cut the list.
  const std::vector<Case> cases = {
      {json::object(), {"p2", "p1", "x2", "u1", "r1", "f1", "c1", "d1", "pr1"}},
      {{{"status", "pending, failed"}}, {"p2", "p1", "x2", "f1"}},
      {{{"status", "pending,"}}, {"p2", "p1", "x2"}},
      {{{"status", ""}}, {}},
      {{{"status", "pending"}, {"orderDir", "desc"}}, {"p2", "p1", "x2"}},
      {{{"status", "pending"}, {"orderDir", "DESC"}}, {"x2", "p1", "p2"}},
      {{{"status", "pending"}, {"orderBy", "created_at"}}, {"p2", "p1", "x2"}},
      {{{"targetId", "t2"}}, {"x2"}},
      {{{"search", "r1"}}, {"r1", "pr1"}},
      {{{"limit", 2}}, {"p2", "p1"}},
      {{{"limit", 2}, {"offset", 2}}, {"x2", "u1"}},
      {{{"limit", -1}, {"status", "done,preparing"}}, {"d1", "pr1"}},
      {{{"offset", 100}}, {}},
      {{{"targetId", nullptr}, {"status", nullptr}},
       {"p2", "p1", "x2", "u1", "r1", "f1", "c1", "d1", "pr1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(call_ok("get_queue_items", c.args)), c.expected) << c.args.dump();
  }
  // The row helper writes no target name or type, so both must come from the target itself.
  const json first = call_ok("get_queue_items", {{"limit", 1}}).at(0);
  EXPECT_EQ(first.at("target_name"), "Formatura");
  EXPECT_EQ(first.at("target_type"), "album");
  // A field added to or dropped from the answer breaks this count, which guards the shape the
  // interface receives.
  EXPECT_EQ(first.size(), 23u);
}

// Items the interface built are stored as sent and have no file row, so the upload lists (which
// join `files`) do not see them while the queue figures do.
TEST_F(UploadCommands, ItemsAddedByTheInterface) {
  EXPECT_EQ(call_ok("add_queue_item", {{"item", minimal_item("a")}}), nullptr);
  // A single add reports a taken id as an error, while the batch below skips such an item and goes
  // on.
  auto again = ipc.call("add_queue_item", {{"item", minimal_item("a")}});
  EXPECT_EQ(again->value,
            json({{"Database", "Erro ao inserir item: UNIQUE constraint failed: uploads.id"}}));

  // The second b clashes with the first and c breaks the progress limit, so two items are skipped,
  // each with a warning. The answer is still 3, the number of items sent, although only one new
  // row is stored.
  json items = json::array({minimal_item("b"), minimal_item("b"), minimal_item("c")});
  items[2]["progress"] = 150;  // refused by the table: skipped, with a warning
  EXPECT_EQ(call_ok("add_queue_items_batch", {{"items", items}}), 3);
  EXPECT_EQ(
      logs->matching("[Database] - item ignorado no batch (id existente ou valor inválido)").size(),
      2u);

  // An unknown target is not skipped like a taken id: the foreign key error fails the whole call.
  // Item d is valid on its own and comes first, so it shows whether the batch is undone as a unit.
  json foreign = json::array({minimal_item("d"), minimal_item("e", "no-such-target")});
  auto refused = ipc.call("add_queue_items_batch", {{"items", foreign}});
  EXPECT_EQ(refused->value,
            json({{"Database", "Erro ao inserir item: FOREIGN KEY constraint failed"}}));
  EXPECT_EQ(
      scalar<std::string>("SELECT group_concat(id, ',') FROM (SELECT id FROM uploads ORDER BY id)"),
      "a,b")
      << "nothing of a refused batch stays";

  EXPECT_EQ(call_ok("query_uploads_paginated", {{"params", json::object()}}).at("total"), 0);
  // Asked from t2, the figures cover the other targets, here a and b of t1, which gives 2 pending.
  EXPECT_EQ(call_ok("get_other_active_uploads_stats", {{"targetId", "t2"}}),
            json({{"pending", 2}, {"uploading", 0}}));
  EXPECT_EQ(call_ok("get_queue_stats", json::object()).at("total"), 2);
}

TEST_F(UploadCommands, RetryQueueItemMeasuresTheFileAgain) {
  const auto dir = test::fresh_dir("files");
  const auto grown = (dir / "grown.jpg").string();
  std::ofstream(grown) << std::string(25, 'x');
  // A folder with a photo's name: the path exists, yet it must not pass for a file.
  std::filesystem::create_directories(dir / "pasta.jpg");
  // The numbered parameters let several rows share one path. The file at ?1 holds 25 bytes, so the
  // row 'done', which records 10, is out of date, while 'same' records 25 and matches.
  exec(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress, "
      "retries, error, retryable_error, checksum) VALUES "
      "('done', 't1', 'grown.jpg', ?1, 10, 'done', 100, 3, 'x', 0, 'old-sha'), "
      "('same', 't1', 'grown.jpg', ?1, 25, 'failed', 0, 1, 'x', 1, 'sha'), "
      "('gone', 't1', 'gone.jpg', ?2, 10, 'failed', 0, 2, 'falhou', 1, NULL), "
      "('folder', 't1', 'pasta.jpg', ?3, 10, 'failed', 0, 2, 'falhou', 1, NULL), "
      "('held', 't1', 'grown.jpg', ?1, 10, 'uploading', 40, 1, NULL, 1, NULL)",
      {grown, (dir / "gone.jpg").string(), (dir / "pasta.jpg").string()});
  // Both rows get the marks of an earlier transfer, so that the retry which clears them can be
  // told from the one which keeps them.
  exec(
      "UPDATE uploads SET storage_name = 'n.jpg', registration_sent = 1 WHERE id IN ('done', 'same')");
  const std::vector<std::string> holding = {"held"};
  // The hold is taken by id, apart from the status stored in the row, and is what marks this
  // upload as in a worker's hands.
  held_uploads::hold(holding);

  const auto transfer_record = [this](const char* id) {
    // quote() turns a NULL name into the text NULL; without it the NULL would make the whole
    // concatenated result NULL.
    return scalar<std::string>(
        "SELECT quote(storage_name) || '|' || registration_sent FROM uploads WHERE id = ?", {id});
  };
  EXPECT_EQ(call_ok("retry_queue_item", {{"id", "done"}}), nullptr);
  EXPECT_EQ(transfer_record("done"), "NULL|0") << "a finished upload sent again starts afresh";
  // The text joins status, progress, retries, the retryable flag and the error, with '-' for no
  // error. The retry resets all five: done|100|3|0|x becomes pending|0|0|1|-.
  EXPECT_EQ(state_of("done"), "pending|0|0|1|-");
  EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM uploads WHERE id = 'done'"), 25);
  EXPECT_EQ(scalar<std::int64_t>("SELECT checksum IS NULL FROM uploads WHERE id = 'done'"), 1)
      << "a file that changed is hashed again";
  EXPECT_EQ(call_ok("retry_queue_item", {{"id", "same"}}), nullptr);
  // The size on disk still equals the recorded 25, so the stored checksum is kept.
  EXPECT_EQ(scalar<std::string>("SELECT checksum FROM uploads WHERE id = 'same'"), "sha");
  EXPECT_EQ(transfer_record("same"), "'n.jpg'|1") << "its registration may have landed";
  const auto changed = logs->matching("Tamanho do arquivo mudou");
  // Only 'done' differed in size, from 10 to 25, so the two retries so far leave one record.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(telemetry::value_text(changed[0].find("old_size")->value), "10");
  EXPECT_EQ(telemetry::value_text(changed[0].find("new_size")->value), "25");

  struct Case {
    const char* id;
    json answer;
  };
  // A folder is answered like a missing file, while an unknown id gets another text that carries
  // the database's own message.
  for (const auto& c : {
           Case{"gone", {{"NotFound", "Arquivo não encontrado: " + (dir / "gone.jpg").string()}}},
           Case{"folder",
                {{"NotFound", "Arquivo não encontrado: " + (dir / "pasta.jpg").string()}}},
           Case{"nobody", {{"NotFound", "Item não encontrado: Query returned no rows"}}},
       }) {
    EXPECT_EQ(ipc.call("retry_queue_item", {{"id", c.id}})->value, c.answer) << c.id;
  }
  // A refused retry must leave the row as it was, with its retries and error intact.
  EXPECT_EQ(state_of("gone"), "failed|0|2|1|falhou");
  EXPECT_EQ(state_of("folder"), "failed|0|2|1|falhou");

  // The answer is null as for a real retry, so only the row tells that nothing was requeued.
  EXPECT_EQ(call_ok("retry_queue_item", {{"id", "held"}}), nullptr);
  EXPECT_EQ(state_of("held"), "uploading|40|1|1|-") << "a row in flight stays with its worker";
}

TEST_F(UploadCommands, DeleteAndStatusWrites) {
  seed({.id = "a", .status = "pending"});
  seed({.id = "c", .status = "cancelled"});
  // Deleting an unknown id answers the same null as a real deletion, so a caller cannot tell them
  // apart.
  EXPECT_EQ(call_ok("delete_queue_item", {{"id", "nobody"}}), nullptr);
  EXPECT_EQ(call_ok("delete_queue_item", {{"id", "a"}}), nullptr);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE id = 'a'"), 0);

  // The id is free again after the deletion above. This row is then carried through the cases
  // below, each starting from the state the one before it left.
  seed({.id = "a", .status = "uploading"});
  struct Case {
    json args;
    std::string id;
    std::string state;  // after the call
  };
  // A cancelled row refuses the move to uploading, so a late progress report cannot revive it. Row
  // a goes from uploading to failed to done. The error TargetNotFound sets the retryable flag to
  // 0, and finishing with a null error sets it back to 1 and clears the text. The last case names
  // an unknown id and checks that a stays as it was.
  for (const auto& c : {
           Case{{{"id", "c"}, {"status", "uploading"}, {"progress", 30}}, "c", "cancelled|0|0|1|-"},
           Case{
               {{"id", "a"}, {"status", "uploading"}, {"progress", 30}}, "a", "uploading|30|0|1|-"},
           Case{{{"id", "a"}, {"status", "failed"}, {"progress", 0}, {"error", "TargetNotFound"}},
                "a",
                "failed|0|0|0|TargetNotFound"},
           Case{{{"id", "a"}, {"status", "done"}, {"progress", 100}, {"error", nullptr}},
                "a",
                "done|100|0|1|-"},
           Case{{{"id", "nobody"}, {"status", "done"}, {"progress", 100}}, "a", "done|100|0|1|-"},
       }) {
    EXPECT_EQ(call_ok("update_queue_item_status", c.args), nullptr) << c.args.dump();
    EXPECT_EQ(state_of(c.id), c.state) << c.args.dump();
  }

  // An unknown status is stopped by the table's CHECK constraint, so the refusal arrives as a
  // Database error with the constraint's text. The progress of 150 below ends the same way.
  auto bad_status =
      ipc.call("update_queue_item_status", {{"id", "a"}, {"status", "bogus"}, {"progress", 0}});
  ASSERT_TRUE(bad_status->value.contains("Database")) << bad_status->text;
  EXPECT_TRUE(bad_status->value.at("Database")
                  .get<std::string>()
                  .starts_with("Erro ao atualizar status: CHECK constraint failed"));
  auto bad_progress =
      ipc.call("update_queue_item_status", {{"id", "a"}, {"status", "done"}, {"progress", 150}});
  EXPECT_TRUE(bad_progress->value.at("Database")
                  .get<std::string>()
                  .starts_with("Erro ao atualizar status: CHECK constraint failed"));
  // A fraction does not get as far as the table: it is refused while the arguments are read, so
  // the answer is a plain string.
  auto fraction =
      ipc.call("update_queue_item_status", {{"id", "a"}, {"status", "done"}, {"progress", 1.5}});
  EXPECT_TRUE(fraction->value.get<std::string>().starts_with(
      "invalid args `progress` for command `update_queue_item_status`"));
  // None of the three refused calls changed the row.
  EXPECT_EQ(state_of("a"), "done|100|0|1|-");
}

TEST_F(UploadCommands, PerTargetRequeueAndClears) {
  // Puts one row of each of the seven statuses under both targets. It starts by emptying the
  // table, since every case needs the full set and the case before it may have deleted part of it.
  const auto fill = [&] {
    exec("DELETE FROM uploads");
    for (const char* status :
         {"preparing", "pending", "uploading", "retrying", "done", "failed", "cancelled"}) {
      seed({.id = std::string("t1-") + status, .status = status});
      seed({.id = std::string("t2-") + status, .status = status, .target_id = "t2"});
    }
  };
  const auto left = [&] {
    // The inner query sorts the ids before they are joined, which makes the text comparable, and
    // COALESCE turns the NULL of an empty table into an empty string.
    return scalar<std::string>(
        "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM uploads ORDER BY id)");
  };
  const std::string all_t2 =
      "t2-cancelled t2-done t2-failed t2-pending t2-preparing t2-retrying t2-uploading";
  struct Case {
    const char* command;
    json args;
    int answer;
    std::string left;
  };
  // Clearing a target takes all seven statuses, uploading included. Clearing pending items leaves
  // preparing rows alone, so it answers 1. The clear of completed and failed rows takes cancelled
  // ones too, which makes 3. The clear of done rows has no target and takes one row from each,
  // which makes 2. An unknown target answers 0 and is not an error.
  for (const auto& c : {
           Case{"clear_target_queue", {{"targetId", "t1"}}, 7, all_t2},
           Case{"clear_pending_items",
                {{"targetId", "t1"}},
                1,
                "t1-cancelled t1-done t1-failed t1-preparing t1-retrying t1-uploading " + all_t2},
           Case{"clear_completed_and_failed",
                {{"targetId", "t1"}},
                3,
                "t1-pending t1-preparing t1-retrying t1-uploading " + all_t2},
           Case{"clear_done_queue_items", json::object(), 2,
                "t1-cancelled t1-failed t1-pending t1-preparing t1-retrying t1-uploading "
                "t2-cancelled t2-failed t2-pending t2-preparing t2-retrying t2-uploading"},
           Case{"clear_target_queue",
                {{"targetId", "none"}},
                0,
                "t1-cancelled t1-done t1-failed t1-pending t1-preparing t1-retrying "
                "t1-uploading " +
                    all_t2},
       }) {
    fill();
    EXPECT_EQ(call_ok(c.command, c.args), c.answer) << c.command;
    EXPECT_EQ(left(), c.left) << c.command;
  }

  // Requeue: retryable failures below the limit (5 unless given); retries and error stay.
  exec("DELETE FROM uploads");
  // The rows sit around the limit: r4 is one below the default of 5 and r5 is on it. The row
  // 'final' has no retries but is not retryable, and 'other' belongs to the second target.
  seed({.id = "r4", .status = "failed", .retries = 4, .error = "falhou"});
  seed({.id = "r5", .status = "failed", .retries = 5});
  seed({.id = "final", .status = "failed", .retries = 0, .retryable_error = 0});
  seed({.id = "other", .status = "failed", .target_id = "t2", .retries = 1});
  // Retries must be below the limit, and no count is below 0, so nothing is requeued.
  EXPECT_EQ(call_ok("retry_failed_uploads_by_target", {{"targetId", "t1"}, {"maxRetries", 0}}), 0);
  // Only r4 qualifies, as 4 is below 5 and 5 is not. Its count stays at 4, so requeuing does not
  // use up a try.
  EXPECT_EQ(call_ok("retry_failed_uploads_by_target", {{"targetId", "t1"}}), 1);
  EXPECT_EQ(state_of("r4"), "pending|0|4|1|falhou");
  EXPECT_EQ(status_of("r5"), "failed");
  // A null target covers every target. With a limit of 10, r5 and other qualify; r4 is already
  // pending and final is not retryable, so the answer is 2.
  EXPECT_EQ(call_ok("retry_failed_uploads_by_target", {{"targetId", nullptr}, {"maxRetries", 10}}),
            2);
  EXPECT_EQ(status_of("final"), "failed");
  EXPECT_EQ(status_of("other"), "pending");
  // The value is beyond the 32-bit range and is refused while the arguments are read, not cut to
  // fit.
  auto wide = ipc.call("retry_failed_uploads_by_target", {{"maxRetries", 5000000000LL}});
  EXPECT_TRUE(wide->value.get<std::string>().starts_with(
      "invalid args `maxRetries` for command `retry_failed_uploads_by_target`"));
}

// The clear of a target's finished rows tries a locked database five times in all.
TEST_F(UploadCommands, ClearOfFinishedRowsWaitsOutALock) {
  // With no busy wait in SQLite a lock is reported at once, so the waits recorded below are those
  // of the clear itself.
  reopen_without_busy_wait("locked");
  seed({.id = "d", .status = "done"});
  seed({.id = "f", .status = "failed"});
  // A second connection to the same file, whose open write transaction keeps the clear from
  // writing.
  auto holder = database::Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());

  struct Case {
    std::size_t free_after_waits;  // 0: never
    std::vector<milliseconds> waits;
    std::size_t warnings;
  };
  // Five tries have four waits between them, doubling from 50 to 400 ms. In the second case the
  // lock goes during the first wait, so the second try succeeds after one warning. The order of
  // the cases matters: the first must leave both rows for the second to delete.
  for (const auto& c :
       {Case{0, {milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400)}, 4},
        Case{1, {milliseconds(50)}, 1}}) {
    SCOPED_TRACE(c.free_after_waits);
    logs->clear();
    // IMMEDIATE takes the write lock at the start, without needing a write of its own.
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
    bool locked = true;
    std::vector<milliseconds> seen;
    // The callback stands in for sleeping, so the 750 ms of waits in the first case are recorded
    // but not spent. It also marks the gap between two tries, where the lock can be released.
    auto r = upload::clear_completed_and_failed("t1", [&](milliseconds d) {
      seen.push_back(d);
      if (seen.size() == c.free_after_waits) {
        ASSERT_TRUE(holder->execute_batch("COMMIT"));
        locked = false;
      }
    });
    // Rolls back only if the callback has not committed yet, since SQLite refuses a ROLLBACK with
    // no transaction open.
    if (locked) {
      ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
    }
    EXPECT_EQ(seen, c.waits);
    const auto warned = logs->matching("Database locked - tentando novamente...");
    ASSERT_EQ(warned.size(), c.warnings);
    // The last warning carries the last delay: 400 in the first case and 50 in the second.
    EXPECT_EQ(telemetry::value_text(warned.back().find("delay_ms")->value),
              std::to_string(c.waits.back().count()));
    EXPECT_EQ(telemetry::value_text(warned.back().find("max_retries")->value), "5");
    if (c.free_after_waits == 0) {
      EXPECT_EQ(r.error(), shared::AppError::database(
                               "Erro ao limpar queue após 5 tentativas: database is locked"));
      // Giving up deletes nothing: d and f are both still there.
      EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 2);
    } else {
      EXPECT_EQ(r.value(), 2u);
      const auto after = logs->matching("Operação bem-sucedida após retry");
      ASSERT_EQ(after.size(), 1u);
      // Tries are counted from 1, so success after a single wait is attempt 2.
      EXPECT_EQ(telemetry::value_text(after[0].find("attempt")->value), "2");
    }
  }

  // An abort with a text that does not speak of a lock must be answered at once. The wait function
  // fails the test if it is called, which proves that no second try is made.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON uploads BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  seed({.id = "d2", .status = "done"});
  EXPECT_EQ(upload::clear_completed_and_failed("t1", [](milliseconds) { FAIL(); }).error(),
            shared::AppError::database("Erro ao limpar queue: Erro ao limpar: recusado"));
}

// The clear goes a chunk at a time: a lock met after the first chunk committed is retried, and
// the answer still counts the rows that chunk took.
TEST_F(UploadCommands, ClearOfFinishedRowsCountsTheChunksBeforeALock) {
  // Odd numbers become done and even ones failed, so the 1500 rows mix two of the statuses this
  // clear takes. The last, f1500, is a failed one.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "SELECT printf('f%04d', i), 't1', 'a.jpg', '/f/a.jpg', 10, "
      "CASE i % 2 WHEN 1 THEN 'done' ELSE 'failed' END FROM n");
  seed({.id = "kept", .status = "pending"});
  // The last row, in the second chunk, answers as a locked database until the first wait.
  exec(
      "CREATE TRIGGER locked BEFORE DELETE ON uploads WHEN old.id = 'f1500' "
      "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  std::vector<milliseconds> waits;
  // Dropping the trigger during the wait plays the part of the lock going away, so the next try
  // can finish.
  auto cleared = upload::clear_completed_and_failed("t1", [&](milliseconds d) {
    waits.push_back(d);
    exec("DROP TRIGGER IF EXISTS locked");
  });
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  // The full 1500 shows that the count survives the retry: the rows of the first chunk were
  // already gone by then, and counting the last try alone would give fewer.
  EXPECT_EQ(*cleared, 1500u);
  EXPECT_EQ(waits, std::vector<milliseconds>{milliseconds(50)});
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id) FROM uploads"), "kept");
}

TEST_F(UploadCommands, QueueAndOriginFigures) {
  exec(
      "INSERT INTO monitorings (id, target_id, root_path, status) VALUES (1, 't1', '/m', 'active')");
  struct Row {
    const char* id;
    const char* status;
    const char* target;
    std::int64_t size;
    bool monitored;
  };
  // The sizes are powers of two, so a wrong sum tells which rows it took. All eight add up to 255,
  // and t1 without h, which is 128, gives 127.
  for (const auto& r :
       {Row{"a", "pending", "t1", 1, false}, Row{"b", "preparing", "t1", 2, true},
        Row{"c", "uploading", "t1", 4, true}, Row{"d", "retrying", "t1", 8, false},
        Row{"e", "done", "t1", 16, true}, Row{"f", "failed", "t1", 32, false},
        Row{"g", "cancelled", "t1", 64, false}, Row{"h", "done", "t2", 128, false}}) {
    exec(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, "
        "monitoring_id) VALUES (?, ?, 'x.jpg', '/x.jpg', ?, ?, ?)",
        {r.id, r.target, r.size, r.status,
         r.monitored ? database::SqlValue(1) : database::SqlValue()});
  }
  // The text is compared here, which also fixes the order of the keys. Preparing counts as pending
  // (a, b), retrying as uploading (c, d) and cancelled as failed (f, g).
  auto all = ipc.call("get_queue_stats", json::object());
  EXPECT_EQ(all->text,
            R"({"total":8,"pending":2,"uploading":2,"done":2,"failed":2,"total_size":255})");
  EXPECT_EQ(call_ok("get_queue_stats", {{"targetId", "t1"}}), json({{"total", 7},
                                                                    {"pending", 2},
                                                                    {"uploading", 2},
                                                                    {"done", 1},
                                                                    {"failed", 2},
                                                                    {"total_size", 127}}));
  // With no rows the sum of sizes must still be 0 and not null.
  EXPECT_EQ(call_ok("get_queue_stats", {{"targetId", "none"}}), json({{"total", 0},
                                                                      {"pending", 0},
                                                                      {"uploading", 0},
                                                                      {"done", 0},
                                                                      {"failed", 0},
                                                                      {"total_size", 0}}));
  // Rows with a monitoring are 'sync': b, c and e, of which e is done. The other five are
  // 'manual', with h successful and f failed. The cancelled g is in the total but not in failed,
  // unlike in the queue figures above.
  EXPECT_EQ(ipc.call("get_upload_stats")->text,
            R"({"manual":{"failed":1,"successful":1,"total":5},)"
            R"("sync":{"failed":0,"successful":1,"total":3}})");
}

TEST_F(UploadCommands, RecoveryAnswersItsTextsAndLeavesHeldRows) {
  // With nothing to recover, the forced form reports a count of 0 while the other has a sentence
  // of its own.
  EXPECT_EQ(call_ok("force_recover_all_uploads"), "Forçado: 0 uploads voltaram para pending");
  EXPECT_EQ(call_ok("recover_stalled_uploads"), "Nenhum upload travado encontrado");

  for (const char* id : {"s1", "s2", "s3", "held"}) {
    // An uploading row with no start time counts as stalled.
    seed({.id = id, .status = "uploading", .upload_started_at = "NULL"});
  }
  const std::vector<std::string> holding = {"held"};
  held_uploads::hold(holding);
  // Four rows are stuck, but the held one is passed over, so 3 are recovered.
  EXPECT_EQ(call_ok("recover_stalled_uploads"), "Recuperados 3 uploads travados");
  // A recovery adds one to the retries and leaves its reason as the error.
  EXPECT_EQ(state_of("s1"), "pending|0|1|1|Upload travado - recuperando automaticamente");
  // Only s1 and s2 go back to uploading; s3 stays pending, so the forced recovery below finds 2.
  for (const char* id : {"s1", "s2"})
    exec("UPDATE uploads SET status = 'uploading' WHERE id = ?", {id});
  EXPECT_EQ(call_ok("force_recover_all_uploads"), "Forçado: 2 uploads voltaram para pending");
  // The retries are 2, one from each recovery, and the second reason has replaced the first.
  EXPECT_EQ(state_of("s2"), "pending|0|2|1|Recuperação forçada");
  EXPECT_EQ(status_of("held"), "uploading");
}

// What was sent stays counted when the finished rows are cleared: the card's figures, the
// monitorings page and the album list read the completions, not the rows left in the queue.
TEST_F(UploadCommands, ClearingFinishedRowsLeavesWhatWasSent) {
  namespace repo = database::repositories;
  exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/fotos', 'active')");
  const auto monitoring = scalar<std::int64_t>("SELECT id FROM monitorings");
  // Five rows of 100 bytes each. 'hand' gets no monitoring, which separates the figures of the
  // monitoring from those of the whole album.
  for (const char* id : {"m1", "m2", "m3", "hand", "lost"}) seed({.id = id, .file_size = 100});
  exec("UPDATE uploads SET monitoring_id = ? WHERE id != 'hand'", {monitoring});
  std::int64_t remote = 500;
  for (const char* id : {"m1", "m2", "m3", "hand"}) {
    // The rows are finished by the function that completes an upload, so the completions are
    // counted as the status changes. The row 'lost' becomes failed and adds none.
    ASSERT_TRUE(database::repositories::queue::mark_upload_completed(id, ++remote).has_value());
  }
  exec("UPDATE uploads SET status = 'failed' WHERE id = 'lost'");

  const auto sent = [&] {
    auto stats = repo::get_monitor_stats("t1");
    auto monitorings = repo::get_all_monitorings();
    auto targets = repo::get_targets_stats({"t1"});
    EXPECT_TRUE(stats && monitorings && targets);
    // A failed or empty read gives a null value, which cannot equal the expected list, so nothing
    // is read from a missing result.
    if (!stats || !monitorings || !targets || monitorings->empty() || targets->empty())
      return json();
    return json{stats->files_uploaded, stats->bytes_uploaded, stats->files_failed,
                monitorings->front().total_files_uploaded, targets->front().uploaded};
  };
  // The card counts the monitoring's uploads only; the lists every upload of the album.
  EXPECT_EQ(sent(), json({3, 300, 1, 4, 4}));
  // The answer is 5: four finished rows and the failed one.
  EXPECT_EQ(call_ok("clear_completed_and_failed", {{"targetId", "t1"}}), 5);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 0);
  // Only the failed figure falls, from 1 to 0, as it follows the rows that exist. The four figures
  // for what was sent do not move.
  EXPECT_EQ(sent(), json({3, 300, 0, 4, 4}));

  // Sent again after a retry: one more completion.
  seed({.id = "again", .file_size = 100});
  // The clear emptied the table, so this update without a condition reaches the new row only.
  exec("UPDATE uploads SET monitoring_id = ?", {monitoring});
  ASSERT_TRUE(database::repositories::queue::mark_upload_completed("again", 900).has_value());
  // One more completion of 100 bytes raises each figure for what was sent: 3 to 4, 300 to 400, and
  // 4 to 5 in both lists.
  EXPECT_EQ(sent(), json({4, 400, 0, 5, 5}));
}

// A database kept before the completions were counted counts its 'done' rows once as it opens.
TEST_F(UploadCommands, AnOlderDatabaseCountsItsFinishedRowsOnce) {
  for (const char* id : {"a", "b"}) seed({.id = id, .status = "done", .target_id = "t2"});
  seed({.id = "c", .status = "failed", .target_id = "t2"});
  // Without the two triggers and the completed counts, the database looks like one from before
  // completions were counted, while its finished rows remain.
  exec("DROP TRIGGER uploads_completed");
  exec("DROP TRIGGER uploads_completed_insert");
  exec("DELETE FROM monitor_stats_counts WHERE scope = 'completed'");
  const auto uploaded = [&] {
    auto targets = database::repositories::get_targets_stats({"t2"});
    // A read that fails or finds no target gives -1, since 0 is a real answer in this test.
    return targets && !targets->empty() ? targets->front().uploaded : -1;
  };
  EXPECT_EQ(uploaded(), 0);
  // The second pass shows that counting is not repeated: adding the two done rows again would give
  // 4. The failed row c is not counted in either pass.
  for (int open = 0; open < 2; ++open) {
    auto conn = db->conn();
    ASSERT_TRUE(database::create_monitor_stats_counts_table(*conn).has_value());
    EXPECT_EQ(uploaded(), 2) << "open " << open;
  }
  exec("DELETE FROM uploads");
  // The stored count stays at 2 with no rows left, so it is no longer derived from them.
  EXPECT_EQ(uploaded(), 2);
}

}  // namespace
}  // namespace tovrel::interface
