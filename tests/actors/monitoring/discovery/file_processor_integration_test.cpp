/*
 * Offers single files to the intake against a real folder and database and checks what each leaves
 * behind: the outcome returned, the file, verdict and upload rows, the checksum requests and the
 * events shown to the user. A file passes a name and kind check, gets a verdict, and gets an
 * upload row if it is valid and not yet on the server. Rows outlive the offer, so several tests
 * offer the same path twice to show which verdicts are final and that no row is doubled.
 */
#include "actors/monitoring/discovery/file_processor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "actors/monitoring/discovery/intake_fixture.hpp"
#include "shared/text.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

using test::IntakeTest;

constexpr std::string_view kInvalidDetected = "Arquivo inválido detectado";

// The upload is 'pending' when the remote folder is settled and 'preparing' when it is not. Sub
// has a photo id alone, so p.jpg gets folder 77 at once while v.mp4 beside it has to wait; files
// at the root need no folder.
TEST_F(IntakeTest, ValidFilesAreRecordedAndQueuedByWhereTheirRemoteFolderStands) {
  exec(
      "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) "
      "VALUES ('t1', 'Sub', 'Sub', 77)");
  struct Case {
    std::string relative;
    std::string status;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> subfolder;
  };
  const Case cases[] = {
      {"a.jpg", "pending", std::nullopt, std::nullopt},
      {"Sub/p.jpg", "pending", 77, "Sub"},
      // The folder has no video id yet: the folder actor creates it later.
      {"Sub/v.mp4", "preparing", std::nullopt, "Sub"},
      {"Nova/Dia 1/x.jpg", "preparing", std::nullopt, "Nova/Dia 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(offer(write(c.relative)), ProcessOutcome::processed);
    const auto name = std::filesystem::path(c.relative).filename().string();
    EXPECT_EQ(verdict(name), "valid");
    const auto row = upload(name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->folder_id, c.folder_id);
    EXPECT_EQ(row->subfolder, c.subfolder);
    // subfolder holds the whole relative path and folder_name its last part: for "Nova/Dia 1" the
    // name is "Dia 1". At the root both are empty.
    EXPECT_EQ(row->folder_name,
              c.subfolder ? std::optional(std::filesystem::path(*c.subfolder).filename().string())
                          : std::nullopt);
    EXPECT_EQ(row->monitoring_id, monitoring_id);
  }
  EXPECT_EQ(count("files"), 4);
  EXPECT_EQ(count("uploads"), 4);
  // Deduplication was not switched on here, so the files go straight to the queue and no checksum
  // is asked for.
  EXPECT_TRUE(checksum_requests().empty());
}

TEST_F(IntakeTest, NamesAlreadyOnTheServerAreRecordedWithoutAnUpload) {
  exec(
      "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto) "
      "VALUES ('t1', 'Sub', 'Sub', 77)");
  // Folder 0 stands for the root. The name 'b' is stored without an extension and must still match
  // b.jpg; s.jpg counts just in folder 77, which is Sub.
  exec(
      "INSERT INTO target_midias (target_id, file_name, folder_id) VALUES "
      "('t1', 'a.jpg', 0), ('t1', 'b', 0), ('t1', 's.jpg', 77), ('t1', 'n.jpg', 0)");
  for (const std::string relative : {"a.jpg", "b.jpg", "Sub/s.jpg"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(offer(write(relative)), ProcessOutcome::in_server);
    EXPECT_EQ(verdict(std::filesystem::path(relative).filename().string()), "in_server");
  }
  // The root's names do not count in a subfolder whose remote folder is still unknown.
  EXPECT_EQ(offer(write("Nova/n.jpg")), ProcessOutcome::processed);
  // The one upload is that of Nova/n.jpg; the three files found on the server got a verdict but no
  // upload.
  EXPECT_EQ(count("uploads"), 1);

  // A recorded verdict is final: not looked at again once the remote name is gone.
  exec("DELETE FROM target_midias");
  // The DELETE goes around the cache of remote names, so the cache is dropped as well. Otherwise a
  // remembered name could still explain the result below.
  database::repositories::target_midias_cache::invalidate("t1");
  EXPECT_EQ(offer(root + "/a.jpg"), ProcessOutcome::skipped);
  EXPECT_EQ(verdict("a.jpg"), "in_server");
  EXPECT_EQ(count("uploads"), 1);
}

TEST_F(IntakeTest, RefusedFilesGetTheirVerdictAndOnlyUnsupportedKindsNotify) {
  test::LogCapture logs;
  struct Case {
    std::string relative;
    std::string verdict;
  };
  // These names are refused by what they contain, not by a leading dot or an exact match:
  // "DS_Store" is found inside meuDS_Store.txt, and "sistema" or "oculto" outweighs the
  // unsupported .txt extension that would otherwise give invalid_extension.
  const Case quiet[] = {
      {"DS_Store", "system_file"},
      {"meuDS_Store.txt", "system_file"},
      // The refusal quotes the name, and the word decides.
      {"backup sistema.txt", "system_file"},
      {"arquivo oculto.txt", "hidden_file"},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(offer(write(c.relative, 3)), ProcessOutcome::skipped);
    EXPECT_EQ(verdict(c.relative), c.verdict);
  }
  EXPECT_TRUE(logs->matching(kInvalidDetected).empty());

  EXPECT_EQ(offer(write("notas.txt", 5)), ProcessOutcome::skipped);
  EXPECT_EQ(verdict("notas.txt"), "invalid_extension");
  EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM files WHERE file_name = 'notas.txt'"), 5);
  EXPECT_EQ(count("uploads"), 0);

  const auto events = delivered(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("type"), "invalid");
  const auto& data = events[0].payload.at("data");
  EXPECT_EQ(data.at("error_details"),
            "Inválido: Extensão não suportada: .txt (arquivo: notas.txt)");
  ASSERT_EQ(data.at("files").size(), 1u);
  EXPECT_EQ(data.at("files")[0].at("size"), 5);
  EXPECT_EQ(data.at("target_name"), "Formatura");

  // Offered again: same row and verdict, and the user hears of it again.
  EXPECT_EQ(offer(root + "/notas.txt"), ProcessOutcome::skipped);
  // Four quiet files and notas.txt make five rows; the second offer of notas.txt adds none, though
  // it logs the refusal a second time.
  EXPECT_EQ(count("files"), 5);
  EXPECT_EQ(count("monitoring_files"), 5);
  EXPECT_EQ(logs->matching(kInvalidDetected).size(), 2u);
}

// These paths end before a verdict is recorded, unlike the refused files that leave a row. A path
// without a usable name is an error, while hidden, system and empty files are skipped in silence.
TEST_F(IntakeTest, SkippedAndBadPathsWriteNothing) {
  struct Case {
    std::string path;
    std::expected<ProcessOutcome, std::string> expected;
  };
  // The write calls run while the array is built, so those files exist before the first offer. The
  // non-UTF-8 path is not created: its name alone is enough to fail it.
  const Case cases[] = {
      {"/", std::unexpected(std::string("Nome inválido"))},
      {root + "/..", std::unexpected(std::string("Nome inválido"))},
      {root + "/\xff\xfe.jpg", std::unexpected(std::string("Nome inválido"))},
      {write(".escondido.jpg"), ProcessOutcome::skipped},
      {write("Thumbs.db"), ProcessOutcome::skipped},
      {write("vazio.jpg", 0), ProcessOutcome::skipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(offer(c.path), c.expected);
  }
  EXPECT_EQ(count("files"), 0);
  EXPECT_EQ(count("monitoring_files"), 0);

  // The empty file, once written, is taken like any other.
  write("vazio.jpg", 10);
  // This works because the earlier skip left no verdict; a recorded one would have made this offer
  // end as skipped.
  EXPECT_EQ(offer(root + "/vazio.jpg"), ProcessOutcome::processed);
  EXPECT_EQ(count("files"), 1);
  EXPECT_EQ(count("uploads"), 1);
}

TEST_F(IntakeTest, ANameThatIsNotUtf8IsNeverQueuedAndTheUserIsTold) {
  test::LogCapture logs;
  const auto path = write("Festa \xff\xfe.jpg", 7);
  EXPECT_EQ(offer(path), std::unexpected(std::string("Nome inválido")));
  // Counts cannot be negative, so a sum of zero means each of the three tables is empty.
  EXPECT_EQ(count("files") + count("monitoring_files") + count("uploads"), 0);
  EXPECT_EQ(logs->matching("[Discovery] Nome de arquivo não é UTF-8 válido; arquivo não será "
                           "enviado")
                .size(),
            1u);
  EXPECT_EQ(logs->matching("[Discovery] Nome de arquivo não é UTF-8 válido")[0].level,
            telemetry::Level::Warn);
  const auto events = delivered(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("type"), "invalid");
  const auto& data = events[0].payload.at("data");
  // The event carries the path with its invalid bytes replaced, so the expected text has to go
  // through the same conversion.
  const std::string shown = shared::lossy_utf8(path);
  EXPECT_EQ(data.at("error_details"), "Inválido: Nome de arquivo inválido: " + shown);
  ASSERT_EQ(data.at("files").size(), 1u);
  EXPECT_EQ(data.at("files")[0].at("size"), 7);
}

// The name is a valid .jpg, yet the offer ends in the branch for refused files, because a missing
// file cannot pass the check. That branch then fails too when it reads the metadata, and its
// message wraps the system's.
TEST_F(IntakeTest, AFileGoneBeforeItsMetadataFailsTheRefusedBranch) {
  test::LogCapture logs;
  const std::string gone = root + "/sumiu.jpg";
  const auto outcome = offer(gone);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Erro ao inserir file inválido: Erro ao obter metadata do arquivo " +
                                 gone + ": No such file or directory (os error 2)");
  EXPECT_EQ(
      logs->matching("[Database] - arquivo indisponível ao ler metadata (provavelmente removido)")
          .size(),
      1u);
  EXPECT_EQ(count("files"), 0);
}

TEST_F(IntakeTest, WithoutADatabaseTheValidBranchFails) {
  const auto path = write("a.jpg");
  // The file is written first and exists, so the missing database is the one thing left to fail.
  // The message lacks the "inválido" of the refused branch, which shows that the valid branch was
  // reached.
  db.reset();
  const auto outcome = offer(path);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Erro ao inserir file: Database não inicializado. Faça login primeiro.");
}

TEST_F(IntakeTest, AFailedUploadInsertMarksTheVerdictError) {
  // RAISE(ABORT) undoes the failing statement alone and leaves the transaction usable, so the
  // file's verdict can still be recorded as 'error'.
  exec(
      "CREATE TRIGGER no_uploads BEFORE INSERT ON uploads BEGIN "
      "SELECT RAISE(ABORT, 'uploads recusados'); END");
  test::LogCapture logs;
  const auto outcome = offer(write("a.jpg"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "SQL error: uploads recusados");
  EXPECT_EQ(count("uploads"), 0);
  EXPECT_EQ(verdict("a.jpg"), "error");
  EXPECT_EQ(logs->matching("[FileDiscovery] - arquivo marcado como error devido a falha no "
                           "insert_upload_preparing")
                .size(),
            1u);
  // 'error' is a verdict like the others: the file is not taken again on its own.
  exec("DROP TRIGGER no_uploads");
  // With the trigger gone the insert would succeed, so it is the recorded verdict that stops this
  // offer.
  EXPECT_EQ(offer(root + "/a.jpg"), ProcessOutcome::skipped);
}

TEST_F(IntakeTest, ARepeatedOfferCreatesNothingAndAsksForTheChecksumOfTheSameRow) {
  set_dedupe("true");
  const auto path = write("Sub/a.jpg");
  EXPECT_EQ(offer(path), ProcessOutcome::sent_to_checksum);
  EXPECT_EQ(offer(path), ProcessOutcome::sent_to_checksum);
  EXPECT_EQ(count("files"), 1);
  EXPECT_EQ(count("monitoring_files"), 1);
  EXPECT_EQ(count("uploads"), 1);
  const auto requests = checksum_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto row = upload("a.jpg");
  ASSERT_TRUE(row);
  // Both requests must name the same rows. The file id is read without a condition, which works
  // because the count above shows a single file.
  for (const auto& r : requests) {
    EXPECT_EQ(r.target_id, "t1");
    EXPECT_EQ(r.file_path, path);
    EXPECT_EQ(r.monitoring_root, root);
    EXPECT_EQ(r.upload_id, row->id);
    EXPECT_EQ(r.file_id, scalar<std::int64_t>("SELECT id FROM files"));
  }
}

TEST_F(IntakeTest, ConcurrentOffersOfOneFileLeaveOneRowOfEachKind) {
  const auto path = write("Sub/a.jpg");
  constexpr int kThreads = 2;
  constexpr int kOffers = 6;
  std::vector<std::expected<ProcessOutcome, std::string>> results(kThreads * kOffers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills its own slots, thread 1 from 6 to 11, in a vector that no longer grows,
      // so no lock is needed. t is captured by value because the loop goes on changing it.
      for (int i = 0; i < kOffers; ++i) results[t * kOffers + i] = offer(path);
    });
  }
  for (auto& th : threads) th.join();
  // The offers that come late also report processed: they find the valid file's rows and reuse
  // them instead of failing on a duplicate or being skipped.
  for (const auto& r : results) EXPECT_EQ(r, ProcessOutcome::processed);
  EXPECT_EQ(count("files"), 1);
  EXPECT_EQ(count("monitoring_files"), 1);
  EXPECT_EQ(count("uploads"), 1);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
