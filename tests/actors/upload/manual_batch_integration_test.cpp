// The whole batch of files added by hand: the target check, the bounded collection step (a
// stand-in here, the real web-service call against the fake below), one description per path,
// chunks of 100 and the side effects of the committed chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actors/registry.hpp"
#include "actors/upload/collection.hpp"
#include "actors/upload/manual.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "runtime/sleep.hpp"
#include "support/eventually.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"

namespace tovrel::actors::upload {
namespace {

using namespace std::chrono_literals;
using actors::monitoring::ChecksumMessage;

// Runs the batch over the queue fixture's SQLite database and real files on disk, while the
// collection step, the retry waits and the checksum actor are replaced by recorders. A test
// therefore judges a batch by four traces: the rows it left, the collection calls, the checksum
// requests still in the channel, and the log lines.
class ManualBatchTest : public test::QueueTest {
 protected:
  void SetUp() override {
    test::QueueTest::SetUp();
    media_ = test::fresh_dir("media");
    // The test keeps its own handle to the channel it puts in the registry, so it can read the
    // requests itself without a checksum actor running.
    auto registry = std::make_shared<actors::ActorRegistry>();
    registry->checksum = checksums_;
    registry_.set(std::move(registry));
  }

  // A photo of `bytes` bytes in the media folder; answers its path.
  std::string photo(const std::string& name, std::size_t bytes = 16) {
    const auto path = media_ / name;
    // Opening the stream truncates an existing file, so calling this again with the same name and
    // another size is how a test changes a photo.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path.string();
  }
  std::vector<std::string> photos(int n) {
    std::vector<std::string> out;
    // Names are padded to three digits and numbered from 1, so the 50th path is p050.jpg and a
    // trigger can pick out a file by its place in the batch.
    for (int i = 1; i <= n; ++i) out.push_back(photo(fmt::format("p{:03}.jpg", i)));
    return out;
  }

  ManualBatchDeps deps() {
    ManualBatchDeps d;
    d.ensure_collection = [this](const std::string& id, const std::string& type,
                                 std::stop_token) -> std::expected<std::string, std::string> {
      // The collection step may run on a task pool thread, so the list it writes is guarded.
      std::lock_guard lock(mutex_);
      collection_calls_.push_back(id + "/" + type);
      return "col-1";
    };
    // Waits between database attempts go to the fixture's recorder, and the failing-chunk test
    // counts them in `waits`.
    d.sleep = recorder();
    d.registry = &registry_;
    return d;
  }

  std::expected<std::uint64_t, shared::AppError> add(const std::vector<std::string>& paths,
                                                     const ManualBatchDeps& d,
                                                     std::string target = "t1") {
    // 42 and "Cerimônia" are the folder id and folder name that every queued row must carry.
    return add_manual_upload_items_batch(paths, target, 42, std::string("Cerimônia"), d);
  }

  // Empties the channel without waiting, so a second call answers only what was sent since the
  // first. This works because the batch has sent its requests by the time it returns.
  std::vector<std::string> checksum_requests() {
    std::vector<std::string> out;
    while (auto m = checksums_->try_recv()) out.push_back(m->file_path);
    return out;
  }

  std::int64_t rows() { return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"); }

  std::filesystem::path media_;
  actors::Sender<ChecksumMessage> checksums_ = runtime::Channel<ChecksumMessage>::create();
  actors::RegistryCell registry_;
  std::mutex mutex_;
  // One "id/type" entry per call in call order. It is not cleared between batches, so the counts
  // add up within a test.
  std::vector<std::string> collection_calls_;
  test::LogCapture logs_;
};

// 250 files make chunks of 100, 100 and 50, yet the collection is ensured once for the whole
// batch, not once per chunk.
TEST_F(ManualBatchTest, QueuesEveryFileInChunksAndAsksForTheirChecksums) {
  const auto paths = photos(250);
  auto added = add(paths, deps());
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 250u);
  EXPECT_EQ(collection_calls_, std::vector<std::string>{"t1/album"});

  // DISTINCT folds equal rows together, so the answer is this single text only if no row differs;
  // a second variant would follow after a comma. The last three fields are conditions that read 1
  // when true: no monitoring id, a linked file, and a discovery time written with a T and a +00:00
  // offset.
  EXPECT_EQ(
      scalar<std::string>(
          "SELECT group_concat(DISTINCT status || '|' || progress || '|' || retries || '|' || "
          "folder_id || '|' || folder_name || '|' || (monitoring_id IS NULL) || '|' || "
          "(file_id IS NOT NULL) || '|' || (discovered_at LIKE '%T%+00:00')) FROM uploads"),
      "pending|0|0|42|Cerimônia|1|1|1");
  // The folded text above doesn't say how many rows it stands for, so they are counted apart.
  EXPECT_EQ(rows(), 250);
  const auto requested = checksum_requests();
  ASSERT_EQ(requested.size(), 250u);
  EXPECT_EQ(requested.front(), paths.front());
  EXPECT_EQ(requested.back(), paths.back());

  // Five lines for 250 files is one per 50 on average, so preparation reports in smaller steps
  // than the insert chunks of 100.
  EXPECT_EQ(logs_->matching("Preparando arquivos (validação + metadata)...").size(), 5u);
  const auto done = logs_->matching("Batch upload manual concluído");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(telemetry::value_text(done[0].find("success_count")->value), "250");
  EXPECT_EQ(telemetry::value_text(done[0].find("error_count")->value), "0");
  EXPECT_EQ(telemetry::value_text(done[0].find("total")->value), "250");
}

// A chunk that keeps failing ends the batch; the chunks before it stay, with their checksum
// requests sent, and later chunks are never tried.
TEST_F(ManualBatchTest, AFailingChunkKeepsTheCommittedOnesAndTheirSideEffects) {
  struct Case {
    int failing_file;
    std::int64_t kept;
  };
  // File 50 is in the first chunk (1 to 100), so nothing is kept; file 150 is in the second, so
  // 100 rows stay; file 201 opens the third, so 200 stay.
  for (const auto& c : {Case{50, 0}, Case{150, 100}, Case{201, 200}}) {
    SCOPED_TRACE(c.failing_file);
    // The same 250 paths are offered in each case. Rows left from the case before would turn them
    // into duplicates, and its trigger would go on failing the old file.
    exec("DELETE FROM uploads");
    exec("DROP TRIGGER IF EXISTS stuck");
    // The trigger raises the text of a lock error, which the batch treats as worth retrying. Rows
    // of the same chunk inserted before the failing file are undone too: with file 50, the 49
    // before it are not kept.
    exec(
        fmt::format("CREATE TRIGGER stuck BEFORE INSERT ON uploads WHEN NEW.file_name = "
                    "'p{:03}.jpg' BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
                    c.failing_file));
    // The recorder adds up across the loop, so it is emptied to count this case alone.
    waits.clear();
    auto added = add(photos(250), deps());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              shared::AppError::database("Erro ao inserir upload manual: database is locked"));
    EXPECT_EQ(rows(), c.kept);
    EXPECT_EQ(static_cast<std::int64_t>(checksum_requests().size()), c.kept);
    // Five attempts have four waits between them; the committed chunks add none, having passed at
    // the first attempt.
    EXPECT_EQ(waits.size(), 4u) << "five attempts of the failing chunk only";
  }
  EXPECT_TRUE(logs_->matching("Batch upload manual concluído").empty());
}

// A path counts as a duplicate when it comes twice in one batch or has an earlier upload that is
// done; failed and cancelled ones don't block it. Of the five paths here three are queued
// (twice.jpg once, failed.jpg, cancelled.jpg) and two are reported: the second twice.jpg and
// sent.jpg.
TEST_F(ManualBatchTest, DuplicatesAreToldOnceAndFailedOrCancelledUploadsQueuedAnew) {
  const auto twice = photo("twice.jpg");
  const auto sent = photo("sent.jpg");
  const auto failed = photo("failed.jpg");
  const auto cancelled = photo("cancelled.jpg");
  // Earlier uploads of the same paths for this target (matched by path).
  for (const auto& [id, path, status] :
       {std::tuple{"old-sent", sent, "done"}, std::tuple{"old-failed", failed, "failed"},
        std::tuple{"old-cancelled", cancelled, "cancelled"}}) {
    exec(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES (?, 't1', 'x.jpg', ?, 16, ?)",
        {id, path, status});
  }
  auto added = add({twice, twice, sent, failed, cancelled}, deps());
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 3u);
  // Filtered by status because the earlier uploads inserted above share the table.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), 3);

  std::vector<std::string> told;
  for (const auto& e : logs_->matching("Arquivo duplicado ignorado")) {
    told.push_back(telemetry::value_text(e.find("file_path")->value));
  }
  EXPECT_EQ(told, (std::vector<std::string>{twice, sent}));
  EXPECT_EQ(checksum_requests(), (std::vector<std::string>{twice, failed, cancelled}));
  const auto done = logs_->matching("Batch upload manual concluído");
  ASSERT_EQ(done.size(), 1u);
  // Duplicates are reported on their own and don't count as errors.
  EXPECT_EQ(telemetry::value_text(done[0].find("error_count")->value), "0");
}

// Spellings of one path are one file: it is queued (and uploaded) once, under its plain path.
TEST_F(ManualBatchTest, SpellingsOfOnePathAreOneUpload) {
  const auto plain = photo("boa.jpg");
  // The folder has to exist for "sub/.." to lead back to the photo on disk as well as in the text
  // of the path.
  std::filesystem::create_directories(media_ / "sub");
  const std::string dir = media_.string();
  // The plain spelling comes last, so finding it in the row shows that the first spelling was
  // reduced to it, not merely stored as given.
  auto added = add({dir + "/sub/../boa.jpg", dir + "//boa.jpg", dir + "/./boa.jpg", plain}, deps());
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(scalar<std::string>("SELECT file_path FROM uploads"), plain);
  EXPECT_EQ(checksum_requests(), std::vector<std::string>{plain});
}

// Even when the upload is a duplicate and nothing is queued, the file's own row is brought up to
// date: the same 10 bytes keep the checksum, and a change to 11 bytes clears it.
TEST_F(ManualBatchTest, AnUnchangedFileOfferedAgainKeepsItsChecksum) {
  const auto path = photo("kept.jpg", 10);
  ASSERT_EQ(add({path}, deps()).value(), 1u);
  exec("UPDATE files SET checksum = 'abc123'");
  ASSERT_EQ(add({path}, deps()).value(), 0u);  // a duplicate now
  EXPECT_EQ(scalar<std::string>("SELECT checksum FROM files"), "abc123");
  photo("kept.jpg", 11);
  ASSERT_EQ(add({path}, deps()).value(), 0u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT checksum IS NULL FROM files"), 1)
      << "a changed file is hashed again";
}

TEST_F(ManualBatchTest, PathsThatAreNoMediaFileAreLeftOutWithTheirReason) {
  // A folder named like a photo passes the extension check and must still be refused, with the
  // same reason as a missing file.
  std::filesystem::create_directories(media_ / "pasta.jpg");
  const auto good = photo("boa.jpg");
  struct Case {
    std::string path;
    std::string reason;
  };
  // The warnings are compared in this order. The hidden file and the one without an extension are
  // never created, yet their reasons are not "not found", so those checks come before the look at
  // the disk. The part of the last path before its null character is an existing photo, so a path
  // cut short there would be accepted.
  const std::vector<Case> cases = {
      {(media_ / "imagem.png").string(), "Extensão não suportada: .png (arquivo: imagem.png)"},
      {(media_ / "sumiu.jpg").string(),
       "Arquivo não encontrado: " + (media_ / "sumiu.jpg").string()},
      {(media_ / "pasta.jpg").string(),
       "Arquivo não encontrado: " + (media_ / "pasta.jpg").string()},
      {(media_ / ".oculta.jpg").string(), "Arquivo oculto ignorado: .oculta.jpg"},
      {(media_ / "semextensao").string(), "Arquivo sem extensão: semextensao"},
      {good + std::string(1, '\0') + "/x.jpg", "Caminho inválido: contém um caractere nulo"},
  };
  // The png does exist, so only its extension can be the reason for leaving it out.
  photo("imagem.png");
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  paths.push_back(good);

  auto added = add(paths, deps());
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 1u);
  const auto warned = logs_->matching("Arquivo inválido, ignorando");
  // Stops the test here if the counts differ, because the loop indexes both lists together.
  ASSERT_EQ(warned.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(telemetry::value_text(warned[i].find("path")->value), cases[i].path);
    EXPECT_EQ(telemetry::value_text(warned[i].find("error")->value), cases[i].reason);
  }
  EXPECT_EQ(scalar<std::string>("SELECT file_path FROM uploads"), good);
  const auto done = logs_->matching("Batch upload manual concluído");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(telemetry::value_text(done[0].find("error_count")->value), "6");

  // Nothing valid at all: no database work, no completion line.
  logs_->clear();
  // A batch with nothing to queue is a success with a count of 0, not an error.
  EXPECT_EQ(add({cases[0].path}, deps()).value(), 0u);
  EXPECT_EQ(add({}, deps()).value(), 0u);
  EXPECT_TRUE(logs_->matching("Batch upload manual concluído").empty());
  // One call from the batch above and one from each of the two empty ones: the collection is
  // ensured without regard to whether a path is valid.
  EXPECT_EQ(collection_calls_.size(), 3u) << "the target's collection is still ensured";
}

// The lookup comes before the collection step, so an unknown target ends the batch with a
// validation error and no collection call.
TEST_F(ManualBatchTest, TheTargetIsLookedUpFirst) {
  auto unknown = add({photo("a.jpg")}, deps(), "999");
  EXPECT_EQ(unknown.error(), shared::AppError::validation("Target 999 não encontrado"));
  EXPECT_TRUE(collection_calls_.empty());

  exec("UPDATE targets SET deleted_at = datetime('now') WHERE id = 't2'");
  EXPECT_EQ(add({photo("b.jpg")}, deps(), "t2").value(), 1u) << "a removed target still counts";
  EXPECT_EQ(collection_calls_, std::vector<std::string>{"t2/evento"});

  // Left to the end because the batch then has no database: the target lookup is the step that
  // reports it.
  db.reset();
  auto signed_out = add({photo("c.jpg")}, deps());
  EXPECT_EQ(signed_out.error(),
            shared::AppError::database(
                "Erro ao buscar info do target: Database não inicializado. Faça login primeiro."));
}

// The collection step against the fake service: an answer, a refusal and a hang each let the
// batch go on; a hang is told to stop at the deadline.
class ManualBatchCollection : public ManualBatchTest {
 protected:
  void SetUp() override {
    ManualBatchTest::SetUp();
    // The database row takes the id the fake service gave its target, so both sides know the
    // target by the same id.
    target_ = fake_->add_target({.title = "Casamento"}).id;
    exec("INSERT INTO targets (id, type, name) VALUES (?, 'album', 'Casamento')", {target_});
  }
  // A step the batch left at its deadline still runs on the task pool, writing through the
  // retry waits and the database of this test: it ends before they do.
  void TearDown() override {
    // The 60 s limit outlasts even the 20 s retry wait used below. A miss is only recorded, so the
    // base teardown still runs.
    EXPECT_TRUE(test::spawned_tasks_done(std::chrono::milliseconds(60'000)));
    ManualBatchTest::TearDown();
  }
  ManualBatchDeps real_collection(std::chrono::milliseconds deadline) {
    ManualBatchDeps d = deps();
    // With no step supplied the batch falls back to its own web-service call; the recorder and
    // registry from deps() stay in place.
    d.ensure_collection = {};
    d.collection_deadline = deadline;
    return d;
  }
  std::string stored_collection() {
    // A NULL collection is read as '-', which lets a test tell "nothing stored" from an id with
    // one text comparison.
    return scalar<std::string>("SELECT COALESCE(collection_id, '-') FROM targets WHERE id = ?",
                               {target_});
  }

  // Declared before the token, which is built from it; members are destroyed in reverse order, so
  // the service also outlives the token.
  test::FakeApi fake_;
  test::ScopedToken token_{std::string(fake_->token())};
  // Records the waits between web-service attempts, apart from `waits`, which holds those of the
  // database.
  test::RecordedWaits retry_waits_;
  std::string target_;
};

TEST_F(ManualBatchCollection, AnAnswerIsStoredAndARefusalOnlyWarned) {
  EXPECT_EQ(add({photo("a.jpg")}, real_collection(kCollectionDeadline), target_).value(), 1u);
  EXPECT_NE(stored_collection(), "-");
  EXPECT_TRUE(logs_->matching("Erro ao garantir collection_id, continuando mesmo assim").empty());

  // Cleared so that the second batch has to ask the service again, and so that '-' at the end
  // shows a refusal stores nothing.
  exec("UPDATE targets SET collection_id = NULL");
  fake_->add_fault(fake::Fault("POST /api/up/init").always().status(503));
  EXPECT_EQ(add({photo("b.jpg")}, real_collection(kCollectionDeadline), target_).value(), 1u);
  const auto warned = logs_->matching("Erro ao garantir collection_id, continuando mesmo assim");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("target_type")->value), "album");
  // Three waits mean four attempts, each answered with 503.
  EXPECT_EQ(retry_waits_.waits().size(), 3u) << "the retry ran out well before the deadline";
  EXPECT_EQ(stored_collection(), "-");
}

TEST_F(ManualBatchCollection, AHangingServiceIsLeftAtTheDeadline) {
  // The gate holds the request open until it is released, so the 200 ms deadline is what lets the
  // batch go on.
  fake_->add_fault(fake::Fault("POST /api/up/init").gate("init"));
  auto added = add({photo("a.jpg")}, real_collection(200ms), target_);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, 1u);
  const auto warned = logs_->matching("Timeout ao garantir collection_id, continuando mesmo assim");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("timeout_secs"), nullptr);
  // The abandoned step still hangs on the gate, and the teardown waits for it to end.
  fake_->release_gate("init");
}

TEST_F(ManualBatchCollection, TheAbandonedStepStopsWaitingAndTriesNoMore) {
  // Retry waits that only a stop ends.
  http::ScopedRetryDeps endless(
      http::RetryDeps{[](std::stop_token stop, std::chrono::milliseconds) {
                        // Four times the 5 s allowed below for the step to return, so returning in
                        // time means the stop ended the wait.
                        return runtime::sleep_for(stop, std::chrono::milliseconds(20'000));
                      },
                      [](std::uint64_t) -> std::uint64_t { return 0; }});
  fake_->add_fault(fake::Fault("POST /api/up/init").always().status(503));
  // Shared with the step, which can go on running after the batch has returned.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  ManualBatchDeps d = real_collection(200ms);
  d.ensure_collection = [returned](const std::string& id, const std::string& type,
                                   std::stop_token stop) {
    // Runs the real step with the batch's stop token and notes its end, which the batch itself no
    // longer waits for.
    auto r = ensure_collection_id(id, type, std::move(stop));
    returned->store(true);
    return r;
  };
  EXPECT_EQ(add({photo("a.jpg")}, d, target_).value(), 1u);
  EXPECT_TRUE(test::eventually([&] { return returned->load(); }, 5000ms));
  // Only the first attempt was sent: once stopped in its wait, the step doesn't try again although
  // the fault would still answer 503.
  EXPECT_EQ(fake_->requests_matching("POST /api/up/init").size(), 1u);
}

}  // namespace
}  // namespace tovrel::actors::upload
