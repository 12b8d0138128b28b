#pragma once
// Queue repository tests: two targets, a way to seed `uploads` rows in any state, readers of
// stored columns, and no held ids left behind.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/repo_test.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::test {

struct UploadSeed {
  std::string id;
  std::string status = "pending";
  std::string target_id = "t1";
  std::int64_t file_size = 10;
  std::optional<std::int64_t> file_id{};
  std::optional<std::int64_t> folder_id{};
  std::optional<std::string> media_type{};
  std::int64_t retries = 0;
  std::int64_t retryable_error = 1;
  std::optional<std::string> error{};
  // SQL expressions, e.g. "datetime('now', '-8 minutes')".
  std::string updated_at = "CURRENT_TIMESTAMP";
  std::string created_at = "CURRENT_TIMESTAMP";
  std::string upload_started_at = "CURRENT_TIMESTAMP";
  std::string file_name{};  // "<id>.jpg" when empty
  std::optional<std::string> subfolder{};
};

class QueueTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    exec(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura'), "
        "('t2', 'evento', 'Casamento')");
  }
  void TearDown() override {
    for (const auto& id : database::repositories::queue::held_uploads::snapshot()) {
      database::repositories::queue::held_uploads::release(id);
    }
    RepoTest::TearDown();
  }

  void seed(const UploadSeed& s) {
    const std::string name = s.file_name.empty() ? s.id + ".jpg" : s.file_name;
    exec(
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, folder_id, "
        "media_type, status, retries, retryable_error, error, subfolder, updated_at, created_at, "
        "upload_started_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
            s.updated_at + ", " + s.created_at + ", " + s.upload_started_at + ")",
        {s.id, s.target_id, s.file_id, name, "/fotos/" + name, s.file_size, s.folder_id,
         s.media_type, s.status, s.retries, s.retryable_error, s.error, s.subfolder});
  }

  // A pending row whose target has no `targets` row (stored with foreign keys off).
  void seed_orphan(const std::string& id, const std::string& updated_at) {
    auto conn = db->conn();
    ASSERT_TRUE(conn->execute_batch("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, updated_at) "
        "VALUES (?, 'gone', 'o.jpg', '/o.jpg', 1, 'pending', ?)",
        {id, updated_at}));
    ASSERT_TRUE(conn->execute_batch("PRAGMA foreign_keys=ON"));
  }

  // A `files` row; answers its id.
  std::int64_t seed_file(const std::string& name, std::optional<std::string> media_type) {
    exec(
        "INSERT INTO files (directory_path, file_name, full_path, file_size, media_type) "
        "VALUES ('/fotos', ?, ?, 10, ?)",
        {name, "/fotos/" + name, media_type});
    return scalar<std::int64_t>("SELECT MAX(id) FROM files");
  }

  std::string status_of(const std::string& id) {
    return scalar<std::string>("SELECT status FROM uploads WHERE id = ?", {id});
  }

  // status|progress|retries|retryable_error|error (NULL as "-").
  std::string state_of(const std::string& id) {
    return scalar<std::string>(
        "SELECT status || '|' || progress || '|' || retries || '|' || retryable_error || '|' || "
        "COALESCE(error, '-') FROM uploads WHERE id = ?",
        {id});
  }

  // Records the waits of the write retry instead of sleeping.
  runtime::SleepFn recorder() {
    return [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }

  // Reopens the database with no busy wait, so a held write lock fails statements at once.
  void reopen_without_busy_wait(std::string_view name) {
    database::PoolSettings settings;
    settings.busy_timeout = std::chrono::milliseconds(0);
    settings.preferred_setup =
        "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=0; PRAGMA foreign_keys=ON;";
    db.reset();
    auto opened = UserDb::open(name, settings);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
    exec(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura'), "
        "('t2', 'evento', 'Casamento')");
  }

  std::vector<std::chrono::milliseconds> waits;
};

}  // namespace tovrel::test
