/*
 * Exercises the database side of file intake: storing a found file, giving it a verdict for a
 * target, and later turning that verdict into a duplicate or an error. The fixture builds and
 * stores the file, and the verdict calls take the resulting row id together with the target. The
 * target row has to exist before a verdict names it, because foreign keys are enforced. Outcomes
 * are read back with plain SQL, apart from the functions that wrote them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/repositories/file_discovery.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/repositories/repo_test.hpp"
#include "support/log_capture.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database::repositories::file_discovery {
namespace {

struct FileIntakeTest : test::RepoTest {
  std::string text(std::string_view sql) { return scalar<std::string>(sql); }

  // Every call gives the same folder and name, so repeated upserts meet the same row unless a test
  // changes the name first.
  static DiscoveredFile photo(std::int64_t size, std::optional<std::string> checksum = {}) {
    DiscoveredFile f;
    f.directory_path = "/fotos";
    f.file_name = "a.jpg";
    f.full_path = "/fotos/a.jpg";
    f.file_size = size;
    f.file_mime = "image/jpeg";
    f.file_extension = "jpg";
    f.media_type = "photo";
    f.checksum = std::move(checksum);
    return f;
  }

  // Returns -1 after a failure, which the expectation has already reported. The connection is
  // given back on return, before the caller runs its own SQL.
  std::int64_t upsert(const DiscoveredFile& f) {
    auto conn = db->conn();
    auto id = insert_or_update_file(*conn, f);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or(-1);
  }
};

TEST_F(FileIntakeTest, UpsertKeepsTheRowAndAChecksumOnlyWhileTheSizeHolds) {
  const auto id = upsert(photo(100, "sha-1"));
  // Both times are set far back so that a fresh updated_at is plainly later than discovered_at,
  // without waiting for the clock to move on.
  exec(
      "UPDATE files SET discovered_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00'");
  // The same size without a checksum keeps the stored "sha-1": a rescan that did not hash the file
  // must not lose it.
  EXPECT_EQ(upsert(photo(100)), id);
  EXPECT_EQ(text("SELECT checksum || '|' || discovered_at || '|' || (updated_at > discovered_at) "
                 "FROM files"),
            "sha-1|2020-01-01 00:00:00|1");

  EXPECT_EQ(upsert(photo(100, "sha-2")), id);
  EXPECT_EQ(text("SELECT checksum FROM files"), "sha-2");

  // The size goes from 100 to 250 with no new checksum, so the old one, which described other
  // content, is cleared. The path changes as well and the row stays the same: folder and name
  // identify a file, not full_path.
  auto moved = photo(250);
  moved.full_path = "/Volumes/x/fotos/a.jpg";
  EXPECT_EQ(upsert(moved), id);
  EXPECT_EQ(text("SELECT file_size || '|' || full_path || '|' || (checksum IS NULL) FROM files"),
            "250|/Volumes/x/fotos/a.jpg|1");

  auto other = photo(1);
  other.file_name = "b.jpg";
  EXPECT_NE(upsert(other), id);
}

TEST_F(FileIntakeTest, UpsertFailureIsReported) {
  auto bad = photo(1);
  // The table's CHECK refuses this media type. Only the start of the message is compared, as
  // SQLite adds the constraint's details after it.
  bad.media_type = "audio";
  auto conn = db->conn();
  auto id = insert_or_update_file(*conn, bad);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().starts_with("Erro ao inserir/atualizar arquivo: CHECK constraint failed"))
      << id.error();
}

TEST_F(FileIntakeTest, FirstVerdictWinsAndErrorsAreMarkedLater) {
  exec("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'T')");
  exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t', '/fotos', 'active')");
  const auto file_id = upsert(photo(10));
  // Relies on the monitoring inserted just above being the first row, which gets id 1.
  const std::int64_t monitoring_id = 1;

  // No status is given, and the row is stored as "valid".
  ASSERT_TRUE(insert_monitoring_file_complete(file_id, "t", monitoring_id, "/fotos",
                                              std::string("sub"), std::nullopt));
  // The second call succeeds yet changes nothing: neither "in_server" nor the missing subfolder
  // replaces what the first one wrote.
  ASSERT_TRUE(insert_monitoring_file_complete(file_id, "t", monitoring_id, "/fotos", std::nullopt,
                                              std::string("in_server")));
  EXPECT_EQ(text("SELECT status || '|' || subfolder || '|' || monitoring_id FROM monitoring_files"),
            "valid|sub|1");

  // This is the way past the first-verdict rule: an update of the existing row, with "error" as
  // its result.
  ASSERT_TRUE(update_monitoring_status(file_id, "t"));
  EXPECT_EQ(text("SELECT status FROM monitoring_files"), "error");
  ASSERT_TRUE(update_monitoring_status(file_id + 1, "t"));  // no such pair: nothing changes
  // Still one row, so an unknown pair is not inserted either. Joining '' turns the count into
  // text, the type that text() reads.
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM monitoring_files"), "1");
}

// A file on its way whose content the target sent or queued under another file is a duplicate:
// its upload is cancelled unless claimed. A file sent, failed or cancelled keeps its verdict, and
// a match only among failed or cancelled uploads, of the file itself or of another target, is no
// duplicate.
TEST_F(FileIntakeTest, AContentAlreadySentOrQueuedMarksTheFileDuplicated) {
  exec("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'T'), ('o', 'album', 'O')");
  struct Case {
    const char* own;    // status of the file's own upload
    const char* other;  // status of the other file's upload with the same checksum
    const char* other_target;
    bool duplicate;
    const char* own_after;
  };
  const Case cases[] = {
      {"pending", "done", "t", true, "cancelled"},
      {"preparing", "pending", "t", true, "cancelled"},
      {"pending", "retrying", "t", true, "cancelled"},
      {"uploading", "done", "t", true, "uploading"},  // claimed: sent all the same
      {"pending", "failed", "t", false, "pending"},
      {"pending", "cancelled", "t", false, "pending"},
      {"pending", "done", "o", false, "pending"},
      {"done", "done", "t", false, "done"},
      {"failed", "pending", "t", false, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " beside " + c.other + " of " + c.other_target);
    // The file rows stay and the upserts below find them again, but the verdicts have to go: the
    // first one wins, so a "duplicated" left by one case would survive into the next.
    exec("DELETE FROM uploads");
    exec("DELETE FROM monitoring_files");
    auto mine = photo(10);
    auto theirs = photo(10);
    theirs.file_name = "b.jpg";
    const auto file_id = upsert(mine);
    const auto other_id = upsert(theirs);
    ASSERT_TRUE(insert_monitoring_file_complete(file_id, "t", std::nullopt, "/fotos", std::nullopt,
                                                std::nullopt));
    // Both uploads carry the checksum 'sha' while the file rows have none, so a match can come
    // only from the uploads table.
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status, "
        "checksum) VALUES ('mine', 't', ?1, 'a.jpg', '/fotos/a.jpg', 10, ?2, 'sha'), ('theirs', "
        "?3, ?4, 'b.jpg', '/fotos/b.jpg', 10, ?5, 'sha')",
        {file_id, c.own, c.other_target, other_id, c.other});
    auto marked = mark_checksum_duplicate(file_id, "t", "sha");
    ASSERT_TRUE(marked.has_value()) << marked.error();
    EXPECT_EQ(*marked, c.duplicate);
    // Only the file under test was given a verdict, so a single row exists and no filter is
    // needed. In the "uploading" case it turns "duplicated" although the upload itself goes on.
    EXPECT_EQ(text("SELECT status FROM monitoring_files"), c.duplicate ? "duplicated" : "valid");
    EXPECT_EQ(text("SELECT status FROM uploads WHERE id = 'mine'"), c.own_after);
    // The matching upload is evidence only and keeps its status in every case.
    EXPECT_EQ(text("SELECT status FROM uploads WHERE id = 'theirs'"), c.other);
  }
  // Another file's checksum that matches nothing.
  EXPECT_FALSE(mark_checksum_duplicate(upsert(photo(10)), "t", "none").value_or(true));
}

TEST_F(FileIntakeTest, VerdictFailuresAreLoggedByCause) {
  // Has to exist before the two failing calls, whose log entries it collects.
  test::LogCapture layer;
  exec("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'T')");
  const auto file_id = upsert(photo(10));

  // The target vanished (monitoring stopped during a scan): a warning, and the error.
  auto orphan = insert_monitoring_file_complete(file_id, "gone", std::nullopt, "/fotos",
                                                std::nullopt, std::nullopt);
  // A status the table does not know is an error, not a silently ignored row.
  auto bad = insert_monitoring_file_complete(file_id, "t", std::nullopt, "/fotos", std::nullopt,
                                             std::string("unknown"));

  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "Erro ao inserir monitoring_file: FOREIGN KEY constraint failed");
  const auto parent = layer->matching("registro pai sumiu");
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(parent[0].level, telemetry::Level::Warn);
  ASSERT_NE(parent[0].find("file_id"), nullptr);
  // The call passed no status, yet the entry says "valid": the default is filled in before the row
  // is written and logged.
  EXPECT_EQ(telemetry::value_text(parent[0].find("status")->value), "valid");

  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Erro ao inserir monitoring_file: CHECK constraint failed"))
      << bad.error();
  const auto failed = layer->matching("deu erro ao inserir monitoring_file");
  // Exactly one entry shows that the missing target above was logged as a warning only, not a
  // second time as an error.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Error);
  EXPECT_EQ(text("SELECT COUNT(*) || '' FROM monitoring_files"), "0");
}

}  // namespace
}  // namespace tovrel::database::repositories::file_discovery
