/*
 * Checks how an offered file becomes an upload row: a new row when the target has none for the
 * file, otherwise a change in place that depends on the old row's status, error and size. The
 * fixture stores one file, and the tests prepare an old upload row by hand, offer the file through
 * queue() and read the row back. The value of queue() tells whether a checksum request was sent,
 * so false does not mean that nothing was written.
 */
#include "actors/monitoring/discovery/monitoring_upload.hpp"

#include <gtest/gtest.h>

#include "actors/monitoring/discovery/intake_fixture.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::monitoring::discovery {
namespace {

class QueueingTest : public test::IntakeTest {
 protected:
  void SetUp() override {
    // Must run first: write() below needs the root and the inserts need the open database.
    test::IntakeTest::SetUp();
    file.full_path = write("Sub/a.jpg");
    file.directory_path = root + "/Sub";
    file.file_name = "a.jpg";
    // Equals the default size of write() and the size in the files row below, so a test that sets
    // another value plays a file that has changed.
    file.file_size = 16;
    file.file_mime = "image/jpeg";
    file.file_extension = "jpg";
    file.media_type = "photo";
    exec(
        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
        "VALUES (?1, 'a.jpg', ?2, 16)",
        {file.directory_path, file.full_path});
    // The table holds just the row inserted above, so the query needs no filter.
    file_id = scalar<std::int64_t>("SELECT id FROM files");
  }

  // Passes `file` as it stands at the call, so a field edited between two calls is what the next
  // offer carries.
  std::expected<bool, std::string> queue() {
    return queue_monitoring_upload(file_id, "t1", monitoring_id, file, "Sub", root, checksum_tx);
  }

  database::repositories::DiscoveredFile file;
  std::int64_t file_id = 0;
};

// The offered size equals the stored 16 bytes, so there is nothing to refresh and both the row
// count and the status must stay as they were.
TEST_F(QueueingTest, AnExistingUploadOfTheFileIsNeverDoubledWhateverItsStatus) {
  for (const std::string status : {"pending", "done", "failed", "cancelled"}) {
    SCOPED_TRACE(status);
    exec("DELETE FROM uploads");
    exec(
        "INSERT INTO uploads (id, file_id, target_id, file_name, file_path, file_size, status) "
        "VALUES ('old', ?1, 't1', 'a.jpg', ?2, 16, ?3)",
        {file_id, file.full_path, status});
    // The comparison is with the whole expected, so an error result fails it just as true would.
    EXPECT_EQ(queue(), false);
    EXPECT_EQ(count("uploads"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM uploads"), status);
  }
}

TEST_F(QueueingTest, AReOfferedChangedFileGivesItsNewSizeToRowsThatMayStillBeSent) {
  struct Case {
    // Goes into retryable_error and separates the two failed cases: with 1 the row may be sent
    // again and takes the new size, with 0 it is left alone.
    std::string status;
    int retryable;
    std::int64_t offered_size;
    // Whether the row takes the new size and loses its checksum, which belonged to the old bytes.
    // A pending row of 16 bytes offered at 40 ends with 40 and NULL; an uploading one keeps 16 and
    // 'abc'.
    bool refreshed;
  };
  const Case cases[] = {
      {"pending", 1, 40, true},  {"preparing", 1, 40, true},
      {"retrying", 1, 40, true}, {"failed", 1, 40, true},
      {"failed", 0, 40, false},  {"uploading", 1, 40, false},
      {"done", 1, 40, false},    {"cancelled", 1, 40, false},
      {"pending", 1, 16, false},  // the same size keeps the checksum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.retryable) + " " +
                 std::to_string(c.offered_size));
    exec("DELETE FROM uploads");
    exec(
        "INSERT INTO uploads (id, file_id, target_id, file_name, file_path, file_size, status, "
        "retryable_error, checksum) VALUES ('old', ?1, 't1', 'a.jpg', ?2, 16, ?3, ?4, 'abc')",
        {file_id, file.full_path, c.status, c.retryable});
    file.file_size = c.offered_size;
    EXPECT_EQ(queue(), false);
    EXPECT_EQ(count("uploads"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM uploads"), c.status);
    EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM uploads"), c.refreshed ? 40 : 16);
    // IFNULL turns a missing checksum into text, because the value is read into a plain string.
    EXPECT_EQ(scalar<std::string>("SELECT IFNULL(checksum, 'NULL') FROM uploads"),
              c.refreshed ? "NULL" : "abc");
  }
}

// These rows have retryable_error 0, so it is the stored error text that decides whether they are
// revived. A revived row with a folder id goes to pending, one without goes to preparing.
TEST_F(QueueingTest, ARowThatFailedForAMissingOrChangedFileGoesBackToTheQueueWhenItIsOfferedAgain) {
  struct Case {
    std::string error;
    std::optional<std::int64_t> folder_id;
    std::string status_after;
  };
  const Case cases[] = {
      {"Arquivo não encontrado (foi deletado durante processamento)", 7, "pending"},
      {"Arquivo não encontrado: /cartao/a.jpg", std::nullopt, "preparing"},
      {"No such file or directory (os error 2)", 7, "pending"},
      {"Arquivo alterado durante o envio: 25 bytes agora, 16 enviados", 7, "pending"},
      {"HTTP 422 Unprocessable Content: ruim", 7, "failed"},  // refused for another cause
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    exec("DELETE FROM uploads");
    exec(
        "INSERT INTO uploads (id, file_id, target_id, file_name, file_path, file_size, status, "
        "retryable_error, error, progress, folder_id, subfolder) "
        "VALUES ('old', ?1, 't1', 'a.jpg', ?2, 16, 'failed', 0, ?3, 40, ?4, 'Sub')",
        {file_id, file.full_path, c.error, c.folder_id});
    // Differs from the stored 16, so the size shows whether the row was rewritten: a revived row
    // takes 20, the refused one keeps 16.
    file.file_size = 20;
    EXPECT_EQ(queue(), false);
    EXPECT_EQ(count("uploads"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM uploads"), c.status_after);
    const bool revived = c.status_after != "failed";
    EXPECT_EQ(scalar<std::int64_t>("SELECT file_size FROM uploads"), revived ? 20 : 16);
    // Joins error, retryable_error and progress into one text. A revived row has NULL, 1 and 0,
    // which reads "NULL10"; the refused one keeps its error, 0 and 40, which reads as the error
    // followed by "040".
    EXPECT_EQ(scalar<std::string>("SELECT IFNULL(error, 'NULL') || retryable_error || progress "
                                  "FROM uploads"),
              revived ? "NULL10" : c.error + "040");
  }
}

// The rounds share one uploads table: the first offer creates the row and the later ones find it,
// so the count at the end is still one. Requests are drained in each round, so none is left over
// to be counted in the next.
TEST_F(QueueingTest, OnlyThePreferenceTrueAsksForAChecksum) {
  struct Case {
    std::optional<std::string> preference;
    bool sent;
  };
  const Case cases[] = {{"true", true}, {"TRUE", false}, {"false", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preference.value_or("<absent>"));
    set_dedupe(c.preference);
    EXPECT_EQ(queue(), c.sent);
    const auto requests = checksum_requests();
    // An ASSERT, because requests[0] is read below and must exist.
    ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(requests[0].upload_id, upload("a.jpg")->id);
      EXPECT_EQ(requests[0].file_id, file_id);
      EXPECT_EQ(requests[0].monitoring_root, root);
    }
  }
  EXPECT_EQ(count("uploads"), 1);
}

TEST_F(QueueingTest, ANewRowCarriesTheFileAndItsPlace) {
  const auto queued = queue();
  // Checks that there is a value and not an error; the value itself is not tested here.
  ASSERT_TRUE(queued) << queued.error();
  auto conn = db->conn();
  // Joining with NULL would make the whole text NULL, so the columns expected to be empty go
  // through IFNULL. The discovery time cannot be predicted and is reduced to 1 for present.
  auto row = conn->query_row<std::string>(
      "SELECT id || '|' || file_id || '|' || monitoring_id || '|' || file_path || '|' || "
      "file_size || '|' || file_mime || '|' || file_extension || '|' || media_type || '|' || "
      "IFNULL(checksum, 'NULL') || '|' || IFNULL(folder_id, 'NULL') || '|' || folder_name || '|' "
      "|| subfolder || '|' || status || '|' || progress || '|' || retries || '|' || "
      "(discovered_at IS NOT NULL) FROM uploads",
      {}, [](const database::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(row) << row.error().text();
  // The id is generated during queueing, so it has to be read back before the expected text can be
  // built.
  const auto id = upload("a.jpg")->id;
  EXPECT_EQ(*row, id + "|" + std::to_string(file_id) + "|" + std::to_string(monitoring_id) + "|" +
                      file.full_path +
                      "|16|image/jpeg|jpg|photo|NULL|NULL|Sub|Sub|preparing|0|0|1");
  // A text of 36 characters with '4' at index 14 is the usual written form of a version 4 UUID.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
}

// Two troubles in turn, a closed channel and then a preference that cannot be read. Both must give
// false, not an error, with one log line, and the upload row must remain.
TEST_F(QueueingTest, ChecksumTroubleNeverFailsTheQueueing) {
  test::LogCapture logs;
  set_dedupe("true");
  // The preference is on, so queueing gets as far as sending, and the send is what fails.
  checksum_tx->close();
  EXPECT_EQ(queue(), false);
  EXPECT_EQ(logs->matching("[Discovery] Upload criado, mas envio para ChecksumActor falhou").size(),
            1u);

  // With the table gone the preference falls back to false, so no second send is tried and the
  // earlier log line stays the only one of its kind.
  exec("DROP TABLE preferences");
  EXPECT_EQ(queue(), false);
  EXPECT_EQ(logs->matching("[Discovery] Erro ao ler preferência de checksum local; usando default "
                           "false")
                .size(),
            1u);
  EXPECT_EQ(count("uploads"), 1);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::discovery
