// A user database written before uploads kept their storage names and registration marks goes
// through the real bootstrap: every row of every status stays as it was, and the new columns
// are there, with their defaults, before anything names them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/bootstrap.hpp"
#include "database/connection.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "support/older_database.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::database {
namespace {

using Strings = std::vector<std::string>;

// Every column the old schema had, quoted, one line per row.
constexpr std::string_view kOldRows =
    "SELECT quote(id) || quote(target_id) || quote(file_id) || quote(file_name) || "
    "quote(file_path) || quote(file_size) || quote(file_mime) || quote(file_extension) || "
    "quote(media_type) || quote(checksum) || quote(folder_id) || quote(folder_name) || "
    "quote(monitoring_id) || quote(subfolder) || quote(remote_id) || quote(status) || "
    "quote(progress) || quote(retries) || quote(error) || quote(retryable_error) || "
    "quote(discovered_at) || quote(upload_started_at) || quote(uploaded_at) || "
    "quote(created_at) || quote(updated_at) FROM uploads ORDER BY id";

Strings lines(Connection& c, std::string_view sql) {
  auto rows = c.query_map<std::string>(sql, {}, [](const Row& r) { return r.get<std::string>(0); });
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows ? *rows : Strings{};
}

TEST(UploadMarksMigration, AnOlderDatabaseKeepsEveryRowAndGainsTheColumns) {
  const auto file = test::fresh_dir("upload-marks-migration") / std::string(DB_FILE_NAME);
  Strings before;
  {
    auto old = Connection::open(file);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(old->execute_batch(test::older_database_sql()));
    before = lines(*old, kOldRows);
  }
  ASSERT_EQ(before.size(), 7u);

  auto pool = bootstrap_database_once(test::keeping_bootstrap_steps(), "1", file, true);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  {
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(lines(**conn, kOldRows), before);
    // A row measured before the change time was kept has none: its transfer does not compare it.
    EXPECT_EQ(
        lines(
            **conn,
            "SELECT quote(storage_name) || quote(multipart_key) || "
            "quote(multipart_upload_id) || multipart_completed || registration_sent "
            "|| quote(file_ctime_ns) || quote(file_mtime_ns) || replace_existing || quote(multipart_parts) FROM "
            "uploads GROUP BY 1"),
        Strings{"NULLNULLNULL00NULLNULL0NULL"});
    for (std::string_view table : {"targets", "files", "monitorings", "target_folders"}) {
      EXPECT_GT((*conn)
                    ->query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table), {})
                    .value_or(0),
                0)
          << table;
    }
  }

  // The claim of the pending row reads and writes the new columns on the migrated file.
  auto claimed = repositories::queue::claim_pending_uploads_batch(
      *pool, 5, [](const repositories::queue::PendingUpload&) { return std::string("abc.jpg"); });
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ((*claimed)[0].id, "u-pending");
  EXPECT_EQ((*claimed)[0].storage_name, "abc.jpg");
}

}  // namespace
}  // namespace tovrel::database
