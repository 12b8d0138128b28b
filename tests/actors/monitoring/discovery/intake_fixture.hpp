/*
 * Sets up and clears away, test by test, what the intake code needs: SetUp fills the database,
 * empties a process-wide cache and publishes a notification manager, and TearDown withdraws the
 * process-wide parts before the database goes. A test writes a file below the root, offers it, and
 * reads the result back through the row helpers, the checksum channel or the recorded events. The
 * offer, verdict and upload helpers are tied to target 't1', so a test with a second target needs
 * queries of its own.
 */
#pragma once
// A monitored root with real files, the user database with its target and monitoring, the
// checksum channel the intake sends on, and a notification manager on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actors/monitoring/discovery/file_processor.hpp"
#include "database/repositories/common.hpp"
#include "database/repositories/preferences.hpp"
#include "database/repositories/repo_test.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "platform/app_handle.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace tovrel::test {

// A derived SetUp must call this one before it uses root, monitoring_id or the database.
class IntakeTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    root = fresh_dir("Fotos").string();
    exec("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')");
    // The row holds the same root string that offer() passes along later, so the two cannot drift
    // apart.
    exec("INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', ?1, 'active')",
         {root});
    monitoring_id = scalar<std::int64_t>("SELECT id FROM monitorings WHERE target_id = 't1'");
    // The names cache is process-wide; a previous test's database must not answer here.
    database::repositories::target_midias_cache::invalidate("t1");
    modules::notifications::NotificationManagerOptions options;
    // The fixture keeps its own reference to the scheduler, so delivered() moves the same clock
    // that the manager was given.
    options.scheduler = scheduler;
    ASSERT_TRUE(modules::notifications::publish_notification_manager(
        modules::notifications::NotificationManager::create(app, std::move(options))));
  }
  void TearDown() override {
    // Publishing null takes this test's manager out of its process-wide place, so a later test
    // does not find it there.
    ASSERT_TRUE(modules::notifications::publish_notification_manager(nullptr));
    database::repositories::target_midias_cache::invalidate("t1");
    RepoTest::TearDown();
  }

  // Writes `size` bytes to root/<relative>, creating its folders.
  std::string write(const std::string& relative, std::size_t size = 16) {
    const auto path = std::filesystem::path(root) / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written and no
    // handle is open when the path is returned.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  }

  // The outcome or the error text comes back directly, while a checksum request, if one was made,
  // stays in checksum_tx until checksum_requests() takes it.
  std::expected<actors::monitoring::discovery::ProcessOutcome, std::string> offer(
      const std::string& path) {
    return actors::monitoring::discovery::process_file_async("t1", path, root, checksum_tx);
  }

  // An empty optional deletes the row, because an absent preference is a different case from one
  // stored as "false".
  void set_dedupe(const std::optional<std::string>& value) {
    if (value) {
      ASSERT_TRUE(database::repositories::set_preference("upload_local_checksum_dedupe", *value));
    } else {
      exec("DELETE FROM preferences WHERE key = 'upload_local_checksum_dedupe'");
    }
  }

  // The table name is joined into the SQL, since an identifier cannot be bound as a parameter;
  // pass a fixed name.
  std::int64_t count(const std::string& table) {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM " + table);
  }

  // The query result has two layers: an SQL error fails the test, while a missing row is an
  // ordinary nullopt. The match is on the file name alone, so keep names unique across folders
  // within a test.
  std::optional<std::string> verdict(const std::string& file_name) {
    auto conn = db->conn();
    auto v = conn->query_optional<std::string>(
        "SELECT m.status FROM monitoring_files m JOIN files f ON f.id = m.file_id "
        "WHERE f.file_name = ?1 AND m.target_id = 't1'",
        {file_name}, [](const database::Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }

  struct UploadRow {
    std::string id;
    std::string status;
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> folder_name;
    std::optional<std::string> subfolder;
    std::optional<std::int64_t> monitoring_id;
    std::string media_type;
  };

  std::optional<UploadRow> upload(const std::string& file_name) {
    auto conn = db->conn();
    auto row = conn->query_optional<UploadRow>(
        "SELECT id, status, folder_id, folder_name, subfolder, monitoring_id, media_type "
        "FROM uploads WHERE file_name = ?1 AND target_id = 't1'",
        {file_name}, [](const database::Row& r) -> std::expected<UploadRow, database::SqlError> {
          UploadRow u;
          database::repositories::ColumnReader columns(r);
          // The indexes follow the order of the SELECT list above, so a column inserted there
          // shifts the numbers here.
          columns(0, u.id)(1, u.status)(2, u.folder_id)(3, u.folder_name)(4, u.subfolder)(
              5, u.monitoring_id)(6, u.media_type);
          if (columns.error()) return std::unexpected(*columns.error());
          return u;
        });
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(row.has_value()) << row.error().text();
    return row ? *row : std::nullopt;
  }

  // Takes what is waiting without blocking and empties the channel, so a second call returns just
  // what was sent after the first.
  std::vector<actors::monitoring::ChecksumMessage> checksum_requests() {
    std::vector<actors::monitoring::ChecksumMessage> out;
    while (auto m = checksum_tx->try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Waits until `batches` batches were opened by the handed-off adds, then runs out the window.
  std::vector<platform::RecordingAppHandle::EmittedEvent> delivered(std::size_t batches) {
    // This wait runs on real time, up to five seconds, because the adds are handed off and may
    // arrive late. Advancing the manual clock first could miss a batch that is not scheduled yet.
    EXPECT_TRUE(scheduler->wait_for_scheduled(batches, std::chrono::seconds(5)));
    scheduler->advance(std::chrono::seconds(30));
    return app->events_named("notification:batch");
  }

  std::string root;
  std::int64_t monitoring_id = 0;
  // One object serves both ends: the intake sends on it and checksum_requests() receives from it.
  actors::Sender<actors::monitoring::ChecksumMessage> checksum_tx =
      runtime::Channel<actors::monitoring::ChecksumMessage>::create();
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<ManualFlushScheduler> scheduler = std::make_shared<ManualFlushScheduler>();
};

}  // namespace tovrel::test
