/*
 * Runs persist_manual_upload_chunk against the fixture's real database and checks what one call
 * leaves behind: rows in files and uploads, success and error counts, and the effects (duplicate
 * notices and checksum messages) handed back to the caller. The cases go from a clean chunk with
 * duplicates, through files the database refuses one by one, to a transaction lost as a whole and
 * a locked database. SQLite triggers and a second connection provoke the failures. The callback
 * passed last receives each delay before a retry, so the recorded waits show whether a case was
 * retried.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actors/upload/manual.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::upload {
namespace {

using std::chrono::milliseconds;

class ManualChunkTest : public test::QueueTest {
 protected:
  // The displayed path starts with "~/m/" and the real one with "/m/", so an assertion can tell
  // which of the two was reported or stored.
  static ManualUploadItem item(const std::string& name, std::int64_t size = 10) {
    database::repositories::DiscoveredFile f;
    f.directory_path = "/m";
    f.file_name = name;
    f.full_path = "/m/" + name;
    f.file_size = size;
    f.file_mime = "image/jpeg";
    f.file_extension = "jpg";
    f.media_type = "photo";
    return {"~/m/" + name, std::move(f)};
  }

  std::expected<ManualChunkOutcome, std::string> persist(const std::vector<ManualUploadItem>& items,
                                                         std::optional<std::int64_t> folder = {},
                                                         std::optional<std::string> name = {}) {
    return persist_manual_upload_chunk(db->pool(), items, "t1", folder, name, recorder());
  }

  std::int64_t uploads_of(const std::string& file_name) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE file_name = ?", {file_name});
  }
};

TEST_F(ManualChunkTest, QueuesNewFilesAndReportsDuplicates) {
  // b.jpg is queued already through its file row, c.jpg through its path only, d.jpg failed
  // before and is queued again.
  ASSERT_TRUE(persist({item("b.jpg")}).has_value());
  seed({.id = "by-path", .file_name = "c.jpg"});
  // Must equal the full_path that item("c.jpg") builds, or c.jpg would count as new.
  exec("UPDATE uploads SET file_path = '/m/c.jpg' WHERE id = 'by-path'");
  ASSERT_TRUE(persist({item("d.jpg")}).has_value());
  exec("UPDATE uploads SET status = 'failed' WHERE file_name = 'd.jpg'");

  test::LogCapture logs;
  // Only a.jpg and d.jpg count as successes. The second a.jpg is a duplicate of the one queued
  // earlier in the same call, and c.jpg's size of -5 comes back as 0 in its notice. Duplicates are
  // not errors.
  auto out =
      persist({item("a.jpg"), item("b.jpg"), item("c.jpg", -5), item("d.jpg"), item("a.jpg")}, 77,
              std::string("Pasta"));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->success_count, 2u);
  EXPECT_EQ(out->error_count, 0u);
  const std::vector<DuplicateNotification> duplicates = {{"~/m/b.jpg", "b.jpg", "t1", 10},
                                                         {"~/m/c.jpg", "c.jpg", "t1", 0},
                                                         {"~/m/a.jpg", "a.jpg", "t1", 10}};
  EXPECT_EQ(out->effects.duplicates, duplicates);
  // By file_id: b.jpg and the repeated a.jpg. By file_path: c.jpg.
  EXPECT_EQ(logs->matching("Upload já existe para este file_id e target, ignorando").size(), 2u);
  EXPECT_EQ(logs->matching("Upload já existe para este file_path e target, ignorando").size(), 1u);

  ASSERT_EQ(out->effects.checksum_messages.size(), 2u);
  const auto& first = out->effects.checksum_messages[0];
  EXPECT_EQ(first.file_path, "/m/a.jpg");
  EXPECT_FALSE(first.monitoring_root.has_value());
  const std::string id = first.upload_id.value();
  EXPECT_EQ(id.size(), 36u);
  // One NULL operand makes an SQLite concatenation NULL, so a match also proves that every plainly
  // joined column is set. The "111" is the three IS NULL tests, each yielding 1; the LIKE pattern
  // demands a "T" between date and time.
  EXPECT_EQ(scalar<std::string>(
                "SELECT status || '|' || progress || '|' || retries || '|' || folder_id || '|' || "
                "folder_name || '|' || file_id || '|' || file_mime || '|' || media_type || '|' || "
                "(error IS NULL) || (upload_started_at IS NULL) || (monitoring_id IS NULL) || '|' "
                "|| (discovered_at LIKE '____-__-__T__:__:__%') FROM uploads WHERE id = ?",
                {id}),
            "pending|0|0|77|Pasta|" + std::to_string(first.file_id) + "|image/jpeg|photo|111|1");
  // The failed row stays and a second one is added beside it.
  EXPECT_EQ(uploads_of("d.jpg"), 2);
  EXPECT_EQ(uploads_of("a.jpg"), 1);
}

TEST_F(ManualChunkTest, AFileThatFailsForGoodCostsOnlyThatFile) {
  // RAISE(ABORT) undoes only the refused statement and leaves the transaction open, so a.jpg and
  // c.jpg can still be committed.
  exec(
      "CREATE TRIGGER refuse_file BEFORE INSERT ON files WHEN NEW.file_name = 'bad.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // ugly.jpg gets past files and fails one step later, in uploads, which has a log message of its
  // own.
  exec(
      "CREATE TRIGGER refuse_upload BEFORE INSERT ON uploads WHEN NEW.file_name = 'ugly.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused too'); END");
  test::LogCapture logs;
  auto out = persist({item("a.jpg"), item("bad.jpg"), item("ugly.jpg"), item("c.jpg")});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->success_count, 2u);
  EXPECT_EQ(out->error_count, 2u);
  EXPECT_EQ(out->effects.checksum_messages.size(), 2u);
  EXPECT_EQ(uploads_of("a.jpg") + uploads_of("c.jpg"), 2);
  EXPECT_EQ(logs->matching("Erro ao inserir em files, ignorando arquivo").size(), 1u);
  EXPECT_EQ(logs->matching("[Database] - deu erro ao inserir item de upload manual").size(), 1u);
  const auto skipped = logs->matching("Erro ao inserir em uploads, ignorando arquivo");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(telemetry::value_text(skipped[0].find("error")->value),
            "Erro ao inserir upload manual: refused too");
  // A refusal by a trigger is final: no delay was asked for, so nothing was retried.
  EXPECT_TRUE(waits.empty());
}

TEST_F(ManualChunkTest, ATransactionTheDatabaseRolledBackCommitsNothing) {
  // RAISE(ROLLBACK) ends the whole transaction, taking a.jpg's finished insert with it. Going on
  // to c.jpg would then write outside that transaction; the zero counts below rule this out.
  exec(
      "CREATE TRIGGER gone BEFORE INSERT ON uploads WHEN NEW.file_name = 'b.jpg' "
      "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
  auto out = persist({item("a.jpg"), item("b.jpg"), item("c.jpg")});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "Erro ao inserir upload manual: database or disk is full");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM files"), 0);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ManualChunkTest, ABusyFirstAttemptLeavesEffectsOnce) {
  reopen_without_busy_wait("manual-locked");
  auto holder = database::Connection::open(db->file());
  ASSERT_TRUE(holder.has_value());
  // Takes SQLite's single write lock, so the chunk cannot write until the holder ends its
  // transaction.
  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  std::vector<milliseconds> seen;
  auto out = persist_manual_upload_chunk(db->pool(), std::vector{item("a.jpg"), item("b.jpg")},
                                         "t1", std::nullopt, std::nullopt, [&](milliseconds d) {
                                           seen.push_back(d);
                                           // Frees the lock during the first wait, so the next
                                           // attempt succeeds and 25 ms is the only delay seen.
                                           ASSERT_TRUE(holder->execute_batch("COMMIT"));
                                         });
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(seen, std::vector<milliseconds>{milliseconds(25)});
  EXPECT_EQ(out->success_count, 2u);
  EXPECT_EQ(out->effects.checksum_messages.size(), 2u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads"), 2);
  // COALESCE turns each NULL into "-", so "--" means that neither folder column was set.
  EXPECT_EQ(scalar<std::string>("SELECT COALESCE(folder_id, '-') || COALESCE(folder_name, '-') "
                                "FROM uploads LIMIT 1"),
            "--");

  ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE"));
  seen.clear();
  // This callback only records, so the lock outlasts every attempt: after four waits the call
  // gives up and returns SQLite's own error.
  auto stuck =
      persist_manual_upload_chunk(db->pool(), std::vector{item("z.jpg")}, "t1", std::nullopt,
                                  std::nullopt, [&](milliseconds d) { seen.push_back(d); });
  ASSERT_TRUE(holder->execute_batch("ROLLBACK"));
  ASSERT_FALSE(stuck.has_value());
  EXPECT_NE(stuck.error().find("database is locked"), std::string::npos) << stuck.error();
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(uploads_of("z.jpg"), 0);
}

}  // namespace
}  // namespace tovrel::actors::upload
