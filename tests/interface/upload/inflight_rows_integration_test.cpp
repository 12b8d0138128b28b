// A row cancelled or deleted through the commands while its worker is sending the file: the
// worker abandons it, and the fake service never sees a registration.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "actors/upload/worker_actor.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "http/upload/upload_fixture.hpp"
#include "interface/ipc/commands.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs one worker on its own thread against the fake service and changes its row from the test
// thread while the storage PUT is held at a gate. The fixture writes the file, inserts its row and
// claims it, and the actor it builds has callbacks that do nothing. Order matters: the fault is
// set before the job starts, the command runs once the PUT has arrived, and the gate opens before
// the join, which would otherwise wait on a held transfer.
class InflightRows : public test::UploadFake {
 protected:
  void SetUp() override {
    test::UploadFake::SetUp();
    auto opened = test::UserDb::open("inflight");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->conn()->execute(
        "INSERT INTO targets (id, type, name) VALUES (?, 'album', 'Casamento')", {album_}));
  }

  actors::upload::ClaimedUpload queue_and_claim(const std::string& id) {
    const std::string bytes = test::pattern_bytes(50'000);
    const auto path = write_file(id + ".jpg", bytes);
    EXPECT_TRUE(db_->conn()->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, status) "
        "VALUES (?, ?, ?, ?, ?, 'photo', 'pending')",
        {id, album_, id + ".jpg", path, static_cast<std::int64_t>(bytes.size())}));
    // Claims at most one row and expects exactly that one, so no other pending row may be in the
    // table. Each case ends with its row cancelled or deleted, which keeps this true for the next.
    auto rows = database::repositories::queue::claim_pending_uploads_batch(db_->pool(), 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return actors::upload::ClaimedUpload{rows->front(), db_->pool()};
  }

  static actors::upload::WorkerActor worker() {
    actors::upload::WorkerDeps deps;  // the real transfer, token and completion
    deps.notify_single = [](std::string, std::string, std::string, std::uint64_t, std::string) {};
    deps.notify_error = [](std::string, std::string, std::uint64_t, std::string, std::string) {};
    actors::upload::WorkerSettings settings;
    // Returns at once, so a pause the worker takes costs the test no time.
    settings.sleep = [](std::chrono::milliseconds) {};
    return actors::upload::WorkerActor(1, runtime::Channel<actors::upload::WorkerMessage>::create(),
                                       runtime::Channel<actors::upload::QueueMessage>::create(),
                                       runtime::Channel<actors::upload::MetricsMessage>::create(),
                                       std::move(deps), settings);
  }

  std::string status_of(const std::string& id) {
    // A missing row makes the subquery NULL and COALESCE turns that into 'gone', so a deletion can
    // be compared like a status.
    auto s = db_->conn()->query_scalar<std::string>(
        "SELECT COALESCE((SELECT status FROM uploads WHERE id = ?), 'gone')", {id});
    return s ? *s : s.error().message;
  }

  std::optional<test::UserDb> db_;
};

TEST_F(InflightRows, ACancelledOrDeletedRowIsNeverRegistered) {
  ipc::CommandTable table;
  register_upload_commands(table);
  test::IpcHarness ipc(std::move(table));
  struct Case {
    std::string id;
    const char* command;
    json args;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"c1",
       "update_queue_item_status",
       {{"id", "c1"}, {"status", "cancelled"}, {"progress", 0}},
       "cancelled"},
      {"d1", "delete_queue_item", {{"id", "d1"}}, "gone"},
      {"t1", "clear_target_queue", {{"targetId", album_}}, "gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const test::LogCapture logs;
    // Requests of the previous case must go first, or the wait for one PUT below would be met by
    // an old one.
    fake_.clear_log();
    fake_.add_fault(fake::Fault("PUT /storage/*").gate(c.id));
    auto job = queue_and_claim(c.id);
    auto w = worker();
    std::thread transfer([&] { w.run_job(job); });
    ASSERT_TRUE(fake_.wait_for_requests("PUT /storage/*", 1, 10s));

    // The worker is inside its PUT by now, so the command meets a row that is claimed and in
    // flight.
    auto r = ipc.call(c.command, c.args);
    ASSERT_TRUE(r && r->ok) << (r ? r->text : "no reply");
    fake_.release_gate(c.id);
    transfer.join();

    EXPECT_TRUE(fake_.registrations().empty());
    EXPECT_EQ(status_of(c.id), c.after);
    EXPECT_EQ(logs->matching("[Worker] Upload abandonado").size(), 1u);
    // The hold on the id must end with the job, even where the row itself no longer exists.
    EXPECT_FALSE(database::repositories::queue::held_uploads::is_held(c.id));
  }
}

}  // namespace
}  // namespace tovrel::interface
