// The worker with its own transfer against the fake: a claimed row is uploaded,
// registered and stored as done with its remote id; a file that changed since
// intake fails without registering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "actors/upload/left_open.hpp"
#include "actors/upload/worker_actor.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/open_multiparts.hpp"
#include "http/upload/transfer.hpp"
#include "http/upload/upload_fixture.hpp"
#include "interface/ipc/commands.hpp"
#include "modules/upload/recovery.hpp"
#include "support/ipc.hpp"
#include "support/platform/erroring_filesystem.hpp"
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
  ClaimedUpload queue_and_claim(const std::string& path, std::int64_t recorded_size,
                                const std::string& media_type = "photo") {
    EXPECT_TRUE(
        db_->conn()->execute("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                             "media_type, status) "
                             "VALUES ('up-1', ?, 'foto.jpg', ?, ?, ?, 'pending')",
                             {album_, path, recorded_size, media_type}));
    auto rows = database::repositories::queue::claim_pending_uploads_batch(db_->pool(), 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return ClaimedUpload{rows->front(), db_->pool()};
  }

  WorkerActor worker(std::optional<std::string> session = std::nullopt,
                     const platform::FileSystem* files = nullptr, TransferFn transfer = {}) {
    WorkerDeps deps;  // the transfer (unless given), token and completion are the real ones
    if (files != nullptr) deps.fs = files;
    deps.transfer = std::move(transfer);
    deps.notify_single = [this](std::string kind, std::string, std::string, std::uint64_t,
                                std::string) { notices_.push_back(kind); };
    deps.notify_error = [this](std::string, std::string, std::uint64_t, std::string,
                               std::string error) { notices_.push_back("error:" + error); };
    WorkerSettings settings;
    settings.sleep = [this](std::chrono::milliseconds d) {
      waits_.push_back(d);
      if (after_wait_) after_wait_();
    };
    auto control = runtime::Channel<WorkerMessage>::create();
    WorkerActor w(1, control, runtime::Channel<QueueMessage>::create(),
                  runtime::Channel<MetricsMessage>::create(), std::move(deps), settings);
    if (session) {
      control->send(SessionChanged{*session, db_->pool()});
      control->send(Stop{});
      w.run();  // takes the session and ends idle
    }
    return w;
  }

  std::string row(const std::string& column) {
    auto value = db_->conn()->query_scalar<std::string>(
        "SELECT COALESCE(CAST(" + column + " AS TEXT), '') FROM uploads WHERE id = 'up-1'");
    return value ? *value : "<" + value.error().message + ">";
  }

  std::optional<test::UserDb> db_;
  std::vector<std::string> notices_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> after_wait_;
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

// The photo's file failing under the transfer (its metadata, its opening, a read in the middle
// of the PUT) fails the row with the reason and registers nothing.
TEST_F(WorkerTransfer, AFileCallFailingDuringTheTransferFailsTheRowWithItsReason) {
  const std::string bytes = test::pattern_bytes(300'000);
  const auto path = write_file("foto.jpg", bytes);
  struct Case {
    platform::FsCall call;
    std::size_t after;
    int error;
    std::string stored;
  };
  const Case cases[] = {
      // The worker's and the transfer's look at the file pass; the measure before the PUT fails.
      {platform::FsCall::stat, 2, EIO, "Erro ao ler metadados: Input/output error (os error 5)"},
      {platform::FsCall::open, 0, EACCES,
       "Failed after 3 retries (streaming direto pro S3): Erro ao abrir arquivo para streaming "
       "direto pro S3: Permission denied (os error 13)"},
      {platform::FsCall::read, 3, EIO,
       "Erro ao ler arquivo durante streaming direto pro S3: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM uploads"));
    notices_.clear();
    platform::ErroringFileSystem files;
    files.fail(c.call, c.error, path, c.after);
    auto w = worker(std::nullopt, &files);
    w.run_job(queue_and_claim(path, static_cast<std::int64_t>(bytes.size())));

    EXPECT_EQ(row("status"), "failed") << c.stored;
    EXPECT_NE(row("error").find(c.stored), std::string::npos) << row("error");
    EXPECT_GT(files.calls(c.call, path), c.after) << c.stored;
    EXPECT_TRUE(fake_.registrations().empty()) << c.stored;
    ASSERT_FALSE(notices_.empty()) << c.stored;
    EXPECT_NE(notices_.back().find(c.stored), std::string::npos) << notices_.back();
  }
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

TEST_F(WorkerTransfer, StoredFailuresCarryNoSignedLinkAndKeepTheTextAroundIt) {
  ASSERT_TRUE(db_->conn()->execute(
      "INSERT INTO upload_sessions (id, started_at) VALUES ('s1', CURRENT_TIMESTAMP)"));
  const std::string signed_link = fake_.storage_url() + "/albuns/1/x.jpg?expires=1&sig=SEGREDO";
  std::string escaped = signed_link;
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) {
    escaped.insert(at, "\\");
  }
  const auto photo = write_file("foto.jpg", test::pattern_bytes(5000));
  const auto video = (dir_ / "video.mp4").string();
  { std::ofstream(video, std::ios::binary).flush(); }
  std::filesystem::resize_file(video, http::upload::kMultipartThreshold);
  struct Case {
    std::string name;
    fake::Fault fault;
    std::string path;
    std::string media;
    std::string kept;  // a piece of the stored text around the link
  };
  const std::vector<Case> cases = {
      {"a presign reply with a repeated key",
       fake::Fault("POST /api/uploads/url-pre-assinada")
           .always()
           .body(R"({"success":true,"url":")" + signed_link + R"(","url":")" + signed_link +
                 R"("})"),
       photo, "photo", "?[REDACTED]\",\"url\":"},
      {"the same link written with escaped slashes",
       fake::Fault("POST /api/uploads/url-pre-assinada")
           .always()
           .body(R"({"success":true,"url":")" + escaped + R"(","url":")" + escaped + R"("})"),
       photo, "photo", "?[REDACTED]\",\"url\":"},
      {"a sign-part reply with a repeated key",
       fake::Fault("POST /api/uploads/sign-part")
           .always()
           .body(R"({"success":true,"data":{"url":")" + signed_link + R"(","url":"x"}})"),
       video, "video", "?[REDACTED]\",\"url\":\"x\""},
      {"a part refused with its link in the body",
       fake::Fault("PUT /storage/*")
           .always()
           .status(400,
                   "<Error><Code>InvalidArgument</Code><Url>" + signed_link + "</Url></Error>"),
       video, "video", "?[REDACTED]</Url></Error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    notices_.clear();
    for (const auto* table : {"logs", "upload_metrics", "uploads"}) {
      ASSERT_TRUE(db_->conn()->execute(std::string("DELETE FROM ") + table));
    }
    fake_.add_fault(c.fault);
    auto w = worker("s1");
    w.run_job(queue_and_claim(c.path, static_cast<std::int64_t>(std::filesystem::file_size(c.path)),
                              c.media));
    ASSERT_EQ(row("status"), "failed");
    std::vector<std::string> stored = {row("error")};
    for (const auto& text : db_->texts("SELECT message || '|' || IFNULL(details, '') FROM logs "
                                       "WHERE event_type = 'upload.failed'")) {
      stored.push_back(text);
    }
    for (const auto& text : db_->texts("SELECT IFNULL(error_message, '') FROM upload_metrics")) {
      stored.push_back(text);
    }
    ASSERT_EQ(stored.size(), 3u) << "the row, its failure entry and its metric";
    for (const auto& n : notices_) {
      if (n.starts_with("error:")) stored.push_back(n);
    }
    ASSERT_EQ(stored.size(), 4u) << "and the failure's notification";
    for (const auto& text : stored) {
      EXPECT_EQ(text.find("SEGREDO"), std::string::npos) << text;
      EXPECT_NE(text.find(c.kept), std::string::npos) << text;
    }
  }
}

// The queue's writes meet a full disk from the claim on (a trigger answers every update of the
// row with SQLite's own words for it, until the space is back). The registration mark is tried
// again after the growing waits: landed on a retry, the registration follows; never landed,
// nothing is registered, the 'failed' write gives up too and the row, still 'uploading', is
// orphaned, so the next recovery run returns it to the queue once the disk has room again.
TEST_F(WorkerTransfer, OutcomeWritesOnAFullDiskAreRetriedOrLeftToTheRecovery) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> doubling = {
      milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
      milliseconds(8000),  milliseconds(16000), milliseconds(30000),
      milliseconds(30000), milliseconds(30000), milliseconds(30000)};
  struct Case {
    std::string name;
    std::size_t space_back_after_waits;  // 0: not during the job
    std::string status;
    std::size_t registrations;
    std::size_t waits;
    bool orphaned;
  };
  const Case cases[] = {
      {"space back on the mark's second retry", 2, "done", 1, 2, false},
      {"space back only after the job", 0, "uploading", 0, 2 * doubling.size(), true},
  };
  ASSERT_TRUE(db_->conn()->execute_batch(R"sql(
    CREATE TABLE disk_full (x INTEGER);
    CREATE TRIGGER full_disk BEFORE UPDATE ON uploads WHEN EXISTS (SELECT 1 FROM disk_full)
    BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
  )sql"));
  const std::string bytes = test::pattern_bytes(3000);
  const auto path = write_file("foto.jpg", bytes);
  namespace held = database::repositories::queue::held_uploads;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM uploads"));
    const auto registered_before = fake_.registrations().size();
    waits_.clear();
    auto job = queue_and_claim(path, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(db_->conn()->execute("INSERT INTO disk_full VALUES (1)"));
    after_wait_ = [&] {
      if (waits_.size() == c.space_back_after_waits) {
        ASSERT_TRUE(db_->conn()->execute("DELETE FROM disk_full"));
      }
    };
    auto w = worker();
    w.run_job(job);
    after_wait_ = nullptr;

    EXPECT_EQ(row("status"), c.status) << row("error");
    EXPECT_EQ(fake_.registrations().size() - registered_before, c.registrations);
    ASSERT_EQ(waits_.size(), c.waits);
    for (std::size_t i = 0; i < waits_.size(); ++i) {
      EXPECT_EQ(waits_[i], doubling[i % doubling.size()]) << i;
    }
    const auto orphans = held::orphaned();
    EXPECT_EQ(std::find(orphans.begin(), orphans.end(), "up-1") != orphans.end(), c.orphaned);
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM disk_full"));
    if (c.orphaned) {
      EXPECT_EQ(modules::upload::recover_stalled_uploads(), 1u);
      EXPECT_EQ(row("status"), "pending");
      EXPECT_TRUE(held::orphaned().empty());
    }
  }
}

// Videos through the worker and its real transfer, in eleven parts of 64 KiB.
class WorkerMultipart : public WorkerTransfer {
 protected:
  static constexpr std::uint64_t kPart = 64 * 1024;
  static constexpr std::size_t kSize = 10 * kPart + 1234;
  static constexpr const char* kPartPut = "PUT /storage/albuns/*/multipart/*";
  static constexpr const char* kCreate = "POST /api/uploads/create-multipart";
  static constexpr const char* kSign = "POST /api/uploads/sign-part";
  static constexpr const char* kComplete = "POST /api/uploads/complete-multipart";

  WorkerActor video_worker() {
    return worker(std::nullopt, nullptr, [](const TransferRequest& request) {
      http::upload::TransferDeps deps;
      deps.sleep = [](std::chrono::milliseconds) {};
      deps.multipart_threshold = 1;
      deps.multipart.limits = {kPart, kPart};
      return run_transfer(request, std::move(deps));
    });
  }

  ClaimedUpload claim_video(const std::string& path) {
    EXPECT_TRUE(db_->conn()->execute("DELETE FROM uploads WHERE id = 'up-1'"));
    return queue_and_claim(path, static_cast<std::int64_t>(kSize), "video");
  }

  // The row back in the queue, as the re-queue of a retryable failure puts it, and claimed.
  ClaimedUpload claim_again() {
    EXPECT_TRUE(db_->conn()->execute("UPDATE uploads SET status = 'pending' WHERE id = 'up-1'"));
    auto rows = database::repositories::queue::claim_pending_uploads_batch(db_->pool(), 1);
    EXPECT_TRUE(rows && rows->size() == 1);
    return ClaimedUpload{rows->front(), db_->pool()};
  }

  // The next attempt of the row, with the faults gone and the log cleared.
  void run_again(WorkerActor& w) {
    fake_.clear_faults();
    fake_.clear_log();
    w.run_job(claim_again());
  }

  std::size_t count(const char* route) { return fake_.requests_matching(route).size(); }

  std::size_t open_uploads() {
    const auto all = fake_.multipart_uploads();
    return static_cast<std::size_t>(std::ranges::count_if(
        all, [](const auto& u) { return u.state == fake::MultipartUpload::State::open; }));
  }

  std::vector<fake::Registration> registrations_of(const std::string& name) {
    std::vector<fake::Registration> out;
    for (const auto& r : fake_.registrations()) {
      if (r.original_name == name) out.push_back(r);
    }
    return out;
  }

  // The registered object holds exactly the file.
  void expect_registered_once(const std::string& name, const std::string& bytes) {
    const auto regs = registrations_of(name);
    ASSERT_EQ(regs.size(), 1u);
    const auto object = fake_.object(regs.front().object_key);
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->sha256, test::sha256_hex(bytes));
  }
};

// Stopped by a part that kept failing after three of its eleven parts were stored, the video goes
// on at its next attempt in the same upload from the fourth part, and completes with all eleven.
TEST_F(WorkerMultipart, AVideoStoppedAfterThreeOfElevenPartsGoesOnFromTheFourth) {
  const std::string bytes = test::pattern_bytes(kSize);
  const auto path = write_file("filme.mp4", bytes);
  fake_.add_fault(fake::Fault(kPartPut).nth(4).times(4).status(503, "x"));
  auto w = video_worker();
  w.run_job(claim_video(path));
  ASSERT_EQ(row("status"), "failed");
  EXPECT_EQ(row("retryable_error"), "1");
  EXPECT_EQ(row("json_array_length(multipart_parts)"), "3");
  EXPECT_EQ(open_uploads(), 1u);
  EXPECT_TRUE(registrations_of("filme.mp4").empty());

  run_again(w);

  EXPECT_EQ(row("status"), "done") << row("error");
  std::vector<int> sent;
  for (const auto& r : fake_.requests_matching(kPartPut)) {
    if (r.status == 200) sent.push_back(std::stoi(r.query_param("partNumber").value_or("0")));
  }
  EXPECT_EQ(sent, (std::vector<int>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(count(kCreate), 0u);
  const auto completes = fake_.requests_matching(kComplete);
  ASSERT_EQ(completes.size(), 1u);
  const auto& parts = completes.front().json->at("parts");
  ASSERT_EQ(parts.size(), 11u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].at("PartNumber").get<std::size_t>(), i + 1);
  }
  expect_registered_once("filme.mp4", bytes);
  EXPECT_EQ(open_uploads(), 0u);
}

// An upload the service no longer knows, whether a part's signing or PUT or the complete finds it
// so (a complete may say it in a 200 with an error document), starts the video over once in a
// new upload from its first part. A complete that fails, also in a 200, registers nothing; its
// parts stay kept, and the next attempt only completes them.
TEST_F(WorkerMultipart, ALostUploadStartsOverOnceAndAFailedCompleteRegistersNothing) {
  const std::string gone_document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchUpload</Code><Message>The "
      "specified upload does not exist.</Message></Error>";
  const std::string internal_document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We "
      "encountered an internal error. Please try again.</Message></Error>";
  struct Case {
    const char* name;
    std::vector<fake::Fault> faults;
    const char* status;
    std::size_t creates;
    std::size_t completes;
    std::size_t registrations;
  };
  const std::vector<Case> cases = {
      {"gone at the fourth part's signing",
       {fake::Fault(kSign).nth(4).upload_gone()},
       "done",
       2,
       1,
       1},
      {"gone at the sixth part's PUT",
       {fake::Fault(kPartPut).nth(6).upload_gone()},
       "done",
       2,
       1,
       1},
      {"complete answers 404 NoSuchUpload",
       {fake::Fault(kComplete).upload_gone()},
       "done",
       2,
       2,
       1},
      {"complete answers 200 with NoSuchUpload",
       {fake::Fault(kComplete).upload_gone().body(gone_document)},
       "done",
       2,
       2,
       1},
      {"complete answers 200 with InternalError once",
       {fake::Fault(kComplete).body(internal_document)},
       "done",
       1,
       2,
       1},
      {"gone at every signing", {fake::Fault(kSign).always().upload_gone()}, "failed", 2, 0, 0},
      {"complete answers 200 with InternalError every time",
       {fake::Fault(kComplete).always().body(internal_document)},
       "failed",
       1,
       4,
       0},
  };
  auto w = video_worker();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string bytes = test::pattern_bytes(kSize - i);
    const std::string name = fmt::format("filme-{}.mp4", i);
    const auto path = write_file(name, bytes);
    fake_.clear_faults();
    fake_.clear_log();
    for (const auto& f : c.faults) fake_.add_fault(f);
    // A fresh row of that size.
    ASSERT_TRUE(db_->conn()->execute("DELETE FROM uploads WHERE id = 'up-1'"));
    w.run_job(queue_and_claim(path, static_cast<std::int64_t>(bytes.size()), "video"));

    EXPECT_EQ(row("status"), c.status) << row("error");
    EXPECT_EQ(count(kCreate), c.creates);
    EXPECT_EQ(count(kComplete), c.completes);
    EXPECT_EQ(registrations_of(name).size(), c.registrations);
    if (c.registrations == 1) {
      expect_registered_once(name, bytes);
    }
    if (std::string_view(c.status) == "done" || c.creates == 2) {
      EXPECT_EQ(open_uploads(), 0u);
      continue;
    }
    // The complete failed: the parts wait for the next attempt, which sends none of them again.
    EXPECT_EQ(open_uploads(), 1u);
    EXPECT_EQ(row("json_array_length(multipart_parts)"), "11");
    run_again(w);
    EXPECT_EQ(row("status"), "done") << row("error");
    EXPECT_EQ(count(kPartPut), 0u);
    EXPECT_EQ(count(kComplete), 1u);
    expect_registered_once(name, bytes);
    EXPECT_EQ(open_uploads(), 0u);
  }
}

// A video rewritten while its fourth part is on its way: the upload is given up, the measure
// taken again drops the kept parts, and the next attempt sends the new file whole in a new upload.
TEST_F(WorkerMultipart, AVideoChangedDuringItsPartsKeepsNoneOfThem) {
  const std::string first = test::pattern_bytes(kSize);
  std::string second = first;
  std::reverse(second.begin(), second.end());
  const auto path = write_file("mudou.mp4", first);
  fake_.add_fault(fake::Fault(kPartPut).nth(4).gate("fourth"));
  auto w = video_worker();
  auto job = claim_video(path);
  std::thread running([&] { w.run_job(job); });
  ASSERT_TRUE(fake_.wait_for_requests(kPartPut, 4, std::chrono::seconds(10)));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << second;
  fake_.release_gate("fourth");
  running.join();

  EXPECT_EQ(row("status"), "failed");
  EXPECT_EQ(row("multipart_parts"), "");
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_TRUE(registrations_of("mudou.mp4").empty());

  run_again(w);
  EXPECT_EQ(row("status"), "done") << row("error");
  EXPECT_EQ(count(kCreate), 1u);
  EXPECT_EQ(count(kComplete), 1u);
  expect_registered_once("mudou.mp4", second);
  EXPECT_EQ(open_uploads(), 0u);
}

// A video failed retryably with three of its parts kept keeps its upload open for the next
// attempt; once its row is cancelled or deleted, or its last automatic attempt fails too, the
// upload is aborted at the service. A cancel of a row with no stored upload aborts nothing.
TEST_F(WorkerMultipart, AnEndedRowGivesUpTheUploadItKept) {
  namespace queue_repo = database::repositories::queue;
  constexpr const char* kAbort = "POST /api/uploads/multipart/abort";
  queue_repo::set_open_multiparts_hook(
      [](std::vector<queue_repo::OpenMultipart> open) { abort_left_open(open); });
  interface::ipc::CommandTable table;
  interface::register_upload_commands(table);
  test::IpcHarness ipc(std::move(table));
  const auto command = [&](const char* name, nlohmann::json args) {
    return [&ipc, name, args](WorkerActor&) {
      auto reply = ipc.call(name, args);
      ASSERT_TRUE(reply.has_value()) << name;
      EXPECT_TRUE(reply->ok) << name << ": " << reply->value.dump();
    };
  };
  // Requeued as the drained queue requeues retryable failures; each attempt fails again.
  const auto requeue = [] { return queue_repo::requeue_failed_uploads_by_target(std::nullopt, 5); };
  struct Case {
    const char* name;
    std::function<void(WorkerActor&)> end;
  };
  const std::vector<Case> cases{
      {"cancel",
       [&](WorkerActor& w) {
         ASSERT_EQ(requeue().value_or(0), 1u);
         command("cancel_uploads_batch", {{"uploadIds", {"up-1"}}})(w);
         EXPECT_EQ(row("status"), "cancelled");
       }},
      {"cancel by status",
       [&](WorkerActor& w) {
         ASSERT_EQ(requeue().value_or(0), 1u);
         command("update_queue_item_status",
                 {{"id", "up-1"}, {"status", "cancelled"}, {"progress", 0}, {"error", "x"}})(w);
         EXPECT_EQ(row("status"), "cancelled");
       }},
      {"delete", command("delete_queue_item", {{"id", "up-1"}})},
      {"clear failed", command("clear_failed_uploads_batch", {{"uploadIds", {"up-1"}}})},
      {"clear target", command("clear_target_queue", {{"targetId", album_}})},
      // Held by the claim, the row is left to its holder; the pause's give-back of the
      // buffer finds it gone.
      {"deleted while buffered",
       [&](WorkerActor& w) {
         ASSERT_EQ(requeue().value_or(0), 1u);
         auto rows = queue_repo::claim_pending_uploads_batch(db_->pool(), 1);
         ASSERT_TRUE(rows && rows->size() == 1);
         command("clear_target_queue", {{"targetId", album_}})(w);
         EXPECT_EQ(count(kAbort), 0u);
         EXPECT_EQ(queue_repo::return_claimed_uploads(db_->pool(), *rows).value_or(9), 0u);
         queue_repo::held_uploads::release("up-1");
       }},
      {"retry limit",
       [&](WorkerActor& w) {
         for (int attempt = 2; attempt <= 5; ++attempt) {
           ASSERT_EQ(requeue().value_or(0), 1u) << attempt;
           EXPECT_EQ(open_uploads(), 1u) << attempt;
           fake_.add_fault(fake::Fault(kPartPut).times(4).status(503, "x"));
           auto rows = queue_repo::claim_pending_uploads_batch(db_->pool(), 1);
           ASSERT_TRUE(rows && rows->size() == 1);
           w.run_job(ClaimedUpload{rows->front(), db_->pool()});
           EXPECT_EQ(row("status"), "failed");
         }
         EXPECT_EQ(row("retries"), "5");
         EXPECT_EQ(requeue().value_or(9), 0u);
         EXPECT_EQ(row("multipart_upload_id"), "");
         EXPECT_EQ(row("multipart_parts"), "");
       }},
  };
  const std::string bytes = test::pattern_bytes(kSize);
  const auto path = write_file("filme.mp4", bytes);
  auto w = video_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_faults();
    fake_.add_fault(fake::Fault(kPartPut).nth(4).times(4).status(503, "x"));
    w.run_job(claim_video(path));
    ASSERT_EQ(row("status"), "failed");
    ASSERT_EQ(row("json_array_length(multipart_parts)"), "3");
    ASSERT_EQ(open_uploads(), 1u);
    fake_.clear_log();
    c.end(w);
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(count(kAbort), 1u);
  }

  fake_.clear_log();
  ASSERT_TRUE(db_->conn()->execute(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, media_type, status) "
      "VALUES ('up-2', ?, 'outro.mp4', ?, ?, 'video', 'pending')",
      {album_, path, static_cast<std::int64_t>(kSize)}));
  command("cancel_uploads_batch", {{"uploadIds", {"up-2"}}})(w);
  EXPECT_EQ(count(kAbort), 0u);
  queue_repo::set_open_multiparts_hook({});
}

}  // namespace
}  // namespace tovrel::actors::upload
