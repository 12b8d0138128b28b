/*
 * Checks the streaming SHA-1 function and the actor that stores its result in the database. The
 * plain tests call calculate_checksum_streaming on real files, on a file system that fails on
 * request and on an in-memory one. The fixture tests insert rows, hand a message to
 * process_checksum directly or queue it on a channel for run(), then read back the files, uploads
 * and files_dedupe tables. Captured log lines are checked as well, because some failures are
 * logged while the call still succeeds or the loop goes on. Tests that use run() close the channel
 * first, so that it returns once the queue is empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <thread>

#include "actors/monitoring/checksum_actor.hpp"
#include "database/repositories/repo_test.hpp"
#include "shared/text.hpp"
#include "support/database/pool_slot.hpp"
#include "support/log_capture.hpp"
#include "support/platform/erroring_filesystem.hpp"
#include "support/platform/fake_filesystem.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::actors::monitoring {
namespace {

// The stream is a temporary that closes at the end of its statement, so the content is on disk
// before the path is returned. Binary mode keeps the bytes unchanged, which the expected digests
// depend on.
std::string write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// The database wait is an empty function, so an actor built with these never blocks on it; the
// other dependencies keep their defaults.
ChecksumActorDeps ready_deps() {
  return {.wait_for_database = [] {}};
}

TEST(ChecksumStreaming, Sha1OfKnownContents) {
  const auto dir = test::fresh_dir("files");
  // The length is odd (3145745 bytes), so reading in chunks of an even size always ends in a
  // partial chunk.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The bytes repeat every 251 positions (0, 31, 62 and so on). As 251 is prime, chunks of a
  // power-of-two size start at different points of the pattern, so a chunk that is lost, repeated
  // or swapped changes the digest.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The expected digest of the large content is computed in one call over the whole buffer,
  // independent of any chunking. EVP_Digest returns 1 on success.
  ASSERT_EQ(EVP_Digest(large.data(), large.size(), digest, &length, EVP_sha1(), nullptr), 1);

  const struct {
    std::string content;
    std::string sha1;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {large, shared::hex_lower(digest, length)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = write_file(dir / ("f" + std::to_string(n++)), c.content);
    // A failure prints the size, since the content itself can be 3 MiB.
    EXPECT_EQ(calculate_checksum_streaming(path), c.sha1) << c.content.size();
  }
}

TEST(ChecksumStreaming, OpenAndReadFailuresCarryTheOsText) {
  const auto dir = test::fresh_dir("files");
  const auto path = write_file(dir / "a.jpg", "abc");
  platform::ErroringFileSystem refused;
  // The file exists with readable content, so the refusal can only come from the injected error;
  // EACCES is the 13 in the expected text.
  refused.fail(platform::FsCall::open, EACCES);
  EXPECT_EQ(calculate_checksum_streaming(path, refused).error(),
            "Erro ao abrir arquivo para checksum: Permission denied (os error 13)");

  // A folder opens but cannot be read.
  EXPECT_EQ(calculate_checksum_streaming(dir.string()).error(),
            "Erro ao ler arquivo durante cálculo de checksum: Is a directory (os error 21)");
}

TEST(ChecksumStreaming, ReadsThroughTheFileSystemItIsGiven) {
  platform::FakeFileSystem files;
  files.add_file("/Fotos/a.jpg", "abc");
  // The digest can match only if the open and the reads both go through the given file system,
  // because this path is not created on the real disk.
  EXPECT_EQ(calculate_checksum_streaming("/Fotos/a.jpg", files),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(calculate_checksum_streaming("/Fotos/b.jpg", files).error(),
            "Erro ao abrir arquivo para checksum: No such file or directory (os error 2)");
}

class ChecksumActorTest : public test::RepoTest {
 protected:
  // The base set-up runs first because exec needs its database. Target t1 is the one that
  // add_upload ties its rows to.
  void SetUp() override {
    RepoTest::SetUp();
    dir = test::fresh_dir("files");
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Álbum')");
  }

  // Returns the id of the new row by taking the highest one, so no other insert into files may run
  // in between. The recorded size is 3 whatever the file really holds.
  std::int64_t add_file(const std::string& path) {
    exec(
        "INSERT INTO files (directory_path, file_name, full_path, file_size) VALUES (?1, ?2, ?3, "
        "3)",
        {dir.string(), std::filesystem::path(path).filename().string(), path});
    return scalar<std::int64_t>("SELECT max(id) FROM files");
  }

  void add_upload(const std::string& id, std::int64_t file_id, const std::string& path) {
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
        "VALUES (?1, 't1', ?2, 'a.jpg', ?3, 3, 'pending')",
        {id, file_id, path});
  }

  // Gives nullopt when the column is NULL, which is how the tests see that an upload was left
  // alone.
  std::optional<std::string> upload_checksum(const std::string& id) {
    return scalar<std::optional<std::string>>("SELECT checksum FROM uploads WHERE id = ?1", {id});
  }

  // Nothing is sent on this actor's channel: tests call process_checksum on it directly, and those
  // that need run() build their own actor.
  ChecksumActor actor{runtime::Channel<ChecksumMessage>::create(), ready_deps()};
  std::filesystem::path dir;
};

constexpr const char* kAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";

TEST_F(ChecksumActorTest, UploadsAreUpdatedByIdByFileAndTargetOrNotAtAll) {
  const auto path = write_file(dir / "a.jpg", "abc");
  const auto file_id = add_file(path);
  add_upload("by-id", file_id, path);
  add_upload("same-file", file_id, path);

  struct Case {
    std::optional<std::string> root;
    std::optional<std::string> upload_id;
    std::vector<std::string> updated;
  };
  // Both uploads share file and target. Without a root or an id neither is updated; with a root
  // and an id only that upload is; with a root alone every upload of the file and target is.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {dir.string(), "by-id", {"by-id"}},
      {dir.string(), std::nullopt, {"by-id", "same-file"}},
  };
  for (const auto& c : cases) {
    // Both columns are cleared for each case, so a checksum left by the case before cannot satisfy
    // the checks.
    exec("UPDATE uploads SET checksum = NULL");
    exec("UPDATE files SET checksum = NULL");
    ASSERT_TRUE(actor
                    .process_checksum({.target_id = "t1",
                                       .file_path = path,
                                       .monitoring_root = c.root,
                                       .upload_id = c.upload_id,
                                       .file_id = file_id})
                    .has_value());
    // The files row gets its checksum in each case, even when no upload is touched.
    EXPECT_EQ(scalar<std::string>("SELECT checksum FROM files WHERE id = ?1", {file_id}), kAbc);
    for (const std::string id : {"by-id", "same-file"}) {
      const bool expected = std::find(c.updated.begin(), c.updated.end(), id) != c.updated.end();
      EXPECT_EQ(upload_checksum(id), expected ? std::optional<std::string>(kAbc) : std::nullopt)
          << id << " root=" << c.root.has_value() << " id=" << c.upload_id.has_value();
    }
  }
}

TEST_F(ChecksumActorTest, EqualContentsShareOneDedupeRowWithTheFirstSize) {
  const auto first = write_file(dir / "a.jpg", "abc");
  const auto second = write_file(dir / "b.jpg", "abc");
  test::LogCapture logs;
  ASSERT_TRUE(
      actor.process_checksum({.target_id = "t1", .file_path = first, .file_id = add_file(first)}));
  // Marks the row with a size and a time the actor would not write itself. After the second file,
  // 99 must still be there while the time has moved on, so a repeat refreshes only last_seen_at of
  // the two.
  exec("UPDATE files_dedupe SET size = 99, last_seen_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(actor.process_checksum(
      {.target_id = "t1", .file_path = second, .file_id = add_file(second)}));

  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM files_dedupe"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT size FROM files_dedupe WHERE checksum = ?1", {kAbc}), 99);
  // Comparing as text works because the year comes first in the timestamp.
  EXPECT_GT(scalar<std::string>("SELECT last_seen_at FROM files_dedupe"), "2000-01-01 00:00:00");
  EXPECT_EQ(logs->matching("[Checksum] Checksum calculado e persistido").size(), 2u);
}

TEST_F(ChecksumActorTest, AFileWithoutRowsStillEndsDone) {
  const auto path = write_file(dir / "a.jpg", "");
  test::LogCapture logs;
  // Neither id exists, so the updates match no row, and that still counts as success. The empty
  // file also gets its dedupe row, with size 0.
  ASSERT_TRUE(actor.process_checksum(
      {.target_id = "t1", .file_path = path, .upload_id = "none", .file_id = 4242}));
  const auto done = logs->matching("[Checksum] Checksum calculado e persistido");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(telemetry::value_text(done[0].find("file_size")->value), "0");
  EXPECT_EQ(done[0].target, "monitoring.checksum");
  EXPECT_EQ(scalar<std::int64_t>("SELECT size FROM files_dedupe"), 0);
}

TEST_F(ChecksumActorTest, AFileDeletedBeforeProcessingOnlyWarns) {
  const auto path = write_file(dir / "a.jpg", "abc");
  const auto file_id = add_file(path);
  add_upload("u1", file_id, path);
  // Removed only after its rows exist, so the file is found missing during processing; the call
  // still succeeds and stores nothing.
  std::filesystem::remove(path);
  test::LogCapture logs;
  ASSERT_TRUE(actor.process_checksum(
      {.target_id = "t1", .file_path = path, .upload_id = "u1", .file_id = file_id}));
  EXPECT_EQ(logs->matching("[Checksum] Arquivo não encontrado (foi deletado durante processamento)")
                .size(),
            1u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM files_dedupe"), 0);
  EXPECT_EQ(upload_checksum("u1"), std::nullopt);
}

TEST_F(ChecksumActorTest, WithoutAPoolTheDedupeWarnsAndTheUpdateFailsWithThePoolText) {
  const auto path = write_file(dir / "a.jpg", "abc");
  auto pool = database::take_global_pool();
  test::LogCapture logs;
  auto result = actor.process_checksum({.target_id = "t1", .file_path = path, .file_id = 1});
  // The pool goes back before the first check, because a failing ASSERT leaves the test at once
  // and would keep later code without a database. Both steps fail for the same reason, but the
  // dedupe failure is only logged while the update failure is returned.
  database::set_global_pool(*pool);
  EXPECT_EQ(result.error(), database::NOT_INITIALIZED_TEXT);
  const auto warned = logs->matching("[Checksum] Erro ao salvar em files_dedupe");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(telemetry::value_text(warned[0].find("error")->value), database::NOT_INITIALIZED_TEXT);
}

TEST_F(ChecksumActorTest, ClosingTheChannelEndsTheActorAfterTheQueuedMessages) {
  auto channel = runtime::Channel<ChecksumMessage>::create();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto path = write_file(dir / ("f" + std::to_string(i)), std::string(i + 1, 'x'));
    ids.push_back(add_file(path));
    ASSERT_TRUE(channel->send({.target_id = "t1", .file_path = path, .file_id = ids.back()}));
  }
  // A failing message does not stop the loop.
  ASSERT_TRUE(channel->send({.target_id = "t1", .file_path = dir.string(), .file_id = 0}));
  // Closed before the actor exists: the four queued messages are still delivered, and run()
  // returns after the last, which lets the join below finish.
  channel->close();
  test::LogCapture logs;
  std::thread([&] { ChecksumActor(channel, ready_deps()).run(); }).join();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM files WHERE checksum IS NOT NULL"), 3);
  EXPECT_EQ(logs->matching("[Checksum] Erro ao processar checksum: Erro ao ler arquivo").size(),
            1u);
}

// A file call failing between the intake and the checksum (its metadata, its opening, a read
// in the middle of it) fails that file's message with the reason in the log and writes no
// checksum anywhere; the actor goes on with the next file.
TEST_F(ChecksumActorTest, AFailingFileCallLeavesThatFileWithoutAChecksum) {
  struct Case {
    platform::FsCall call;
    // How many matching calls succeed before the failing one: 0 fails the first call, 1 fails the
    // second.
    std::size_t after;
    int error;
    std::string logged;
  };
  const std::string failed_text = "[Checksum] Erro ao processar checksum: ";
  // A refusal may pass: it is only a warning.
  const std::string passing_text =
      "[Checksum] Aviso ao processar checksum (arquivo não encontrado ou transiente): ";
  const Case cases[] = {
      {platform::FsCall::stat, 1, EIO,
       failed_text + "Erro ao ler metadados: Input/output error (os error 5)"},
      {platform::FsCall::open, 0, EACCES,
       passing_text + "Erro ao abrir arquivo para checksum: Permission denied (os error 13)"},
      {platform::FsCall::read, 1, EIO,
       failed_text +
           "Erro ao ler arquivo durante cálculo de checksum: Input/output error (os error 5)"},
  };
  // Three reads of the buffer's size: the failing one is in the middle.
  const auto broken = write_file(dir / "broken.jpg", std::string(2 * kChecksumBufferSize + 1, 'x'));
  const auto fine = write_file(dir / "fine.jpg", "abc");
  const auto broken_id = add_file(broken);
  const auto fine_id = add_file(fine);
  add_upload("u-broken", broken_id, broken);
  for (const auto& c : cases) {
    // With both tables reset, the single dedupe row expected at the end can only be that of
    // fine.jpg. The upload is not reset, as no case may give it a checksum.
    exec("UPDATE files SET checksum = NULL");
    exec("DELETE FROM files_dedupe");
    platform::ErroringFileSystem files;
    // The failure is tied to this one path, so calls for fine.jpg go through.
    files.fail(c.call, c.error, broken, c.after);
    auto channel = runtime::Channel<ChecksumMessage>::create();
    // A root without an upload id would update u-broken through its file and target if the
    // checksum succeeded, so its NULL below means something. This message goes first so that the
    // result for fine.jpg shows the loop continued.
    ASSERT_TRUE(channel->send({.target_id = "t1",
                               .file_path = broken,
                               .monitoring_root = dir.string(),
                               .file_id = broken_id}));
    ASSERT_TRUE(channel->send({.target_id = "t1", .file_path = fine, .file_id = fine_id}));
    channel->close();
    test::LogCapture logs;
    // Runs on the test's own thread, which works because the channel is already closed. The actor
    // holds a pointer to files, which must outlive it.
    ChecksumActor(channel, {.fs = &files, .wait_for_database = [] {}}).run();

    const auto failed = logs->matching(c.logged);
    ASSERT_EQ(failed.size(), 1u) << c.logged;
    EXPECT_EQ(telemetry::value_text(failed[0].find("file_path")->value), broken);
    EXPECT_EQ(
        scalar<std::optional<std::string>>("SELECT checksum FROM files WHERE id = ?1", {broken_id}),
        std::nullopt)
        << c.logged;
    EXPECT_EQ(upload_checksum("u-broken"), std::nullopt) << c.logged;
    EXPECT_EQ(scalar<std::string>("SELECT checksum FROM files WHERE id = ?1", {fine_id}), kAbc);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM files_dedupe"), 1) << c.logged;
  }
}

}  // namespace
}  // namespace tovrel::actors::monitoring
