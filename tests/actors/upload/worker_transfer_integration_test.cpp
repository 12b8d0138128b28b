// The worker with its own transfer against the fake: a claimed row is uploaded,
// registered and stored as done with its remote id; a file that changed since
// intake fails without registering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actors/upload/worker_actor.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "http/upload/upload_fixture.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::upload {
namespace {

class WorkerTransfer : public test::UploadFake {
 protected:
  void SetUp() override {
    test::UploadFake::SetUp();
    auto opened = test::UserDb::open("worker_transfer");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->conn()->execute(
        "INSERT INTO targets (id, type, name) VALUES (?, 'album', 'Casamento')", {album_}));
  }

  // Queues the file with the size recorded at intake and claims it.
  ClaimedUpload queue_and_claim(const std::string& path, std::int64_t recorded_size) {
    EXPECT_TRUE(
        db_->conn()->execute("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                             "media_type, status) "
                             "VALUES ('up-1', ?, 'foto.jpg', ?, ?, 'photo', 'pending')",
                             {album_, path, recorded_size}));
    auto rows = database::repositories::queue::claim_pending_uploads_batch(db_->pool(), 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return ClaimedUpload{rows->front(), db_->pool()};
  }

  WorkerActor worker() {
    WorkerDeps deps;  // the transfer, token and completion are the real ones
    deps.notify_single = [this](std::string kind, std::string, std::string, std::uint64_t,
                                std::string) { notices_.push_back(kind); };
    deps.notify_error = [this](std::string, std::string, std::uint64_t, std::string,
                               std::string error) { notices_.push_back("error:" + error); };
    WorkerSettings settings;
    settings.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
    return WorkerActor(1, runtime::Channel<WorkerMessage>::create(),
                       runtime::Channel<QueueMessage>::create(),
                       runtime::Channel<MetricsMessage>::create(), std::move(deps), settings);
  }

  std::string row(const std::string& column) {
    auto value = db_->conn()->query_scalar<std::string>(
        "SELECT COALESCE(CAST(" + column + " AS TEXT), '') FROM uploads WHERE id = 'up-1'");
    return value ? *value : "<" + value.error().message + ">";
  }

  std::optional<test::UserDb> db_;
  std::vector<std::string> notices_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(WorkerTransfer, AClaimedPhotoIsUploadedRegisteredAndDone) {
  const std::string bytes = test::pattern_bytes(200'000);
  const auto path = write_file("foto.jpg", bytes);
  auto w = worker();
  w.run_job(queue_and_claim(path, static_cast<std::int64_t>(bytes.size())));

  EXPECT_EQ(row("status"), "done");
  const auto regs = fake_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].original_name, "foto.jpg");
  bool stored = false;
  for (const auto& o : fake_.objects()) {
    if (o.key.ends_with("/" + regs[0].arquivo)) {
      stored = o.size == bytes.size() && o.sha256 == test::sha256_hex(bytes);
    }
  }
  EXPECT_TRUE(stored);
}

TEST_F(WorkerTransfer, AFileThatChangedSinceIntakeFailsWithoutRegistering) {
  const auto path = write_file("foto.jpg", test::pattern_bytes(1000));
  auto w = worker();
  w.run_job(queue_and_claim(path, 999));

  EXPECT_EQ(row("status"), "failed");
  EXPECT_EQ(row("error"),
            "Arquivo alterado desde a entrada na fila: 1000 "
            "bytes agora, 999 registrados");
  EXPECT_TRUE(fake_.registrations().empty());
}

TEST_F(WorkerTransfer, TheTransfersPauseBeforeAnotherPutIsTheWorkersWait) {
  const std::string bytes = test::pattern_bytes(5000);
  const auto path = write_file("foto.jpg", bytes);
  fake_.add_fault(fake::Fault("PUT /storage/*").cut_request_after(1000));
  auto w = worker();
  w.run_job(queue_and_claim(path, static_cast<std::int64_t>(bytes.size())));

  EXPECT_EQ(row("status"), "done") << row("error");
  EXPECT_EQ(fake_.requests_matching("PUT /storage/*").size(), 2u);
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_GE(waits_[0], std::chrono::milliseconds(1000));
  EXPECT_LT(waits_[0], std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace tovrel::actors::upload
