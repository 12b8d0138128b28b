/*
 * Checks how the effects left over from a manual batch are handed on once its rows are committed.
 * Duplicates become log lines and go to the published notification manager, while checksum
 * messages go to the actor found in the registry. The manager works over the test's database with
 * a scheduler that moves only by hand, so a notification row appears only after the window is run
 * out. The adds reach the manager through spawned tasks, so a test has to let those finish before
 * it moves the time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "actors/registry.hpp"
#include "actors/upload/manual_effects.hpp"
#include "database/repositories/notifications.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "shared/json.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::upload {
namespace {

using namespace std::chrono_literals;
using actors::monitoring::ChecksumMessage;

// "u1" gives the path /Fotos/u1.jpg. No such file is needed, because the messages are only read
// back from the channel and not hashed.
ChecksumMessage request(std::string upload_id) {
  return {.target_id = "t1",
          .file_path = "/Fotos/" + upload_id + ".jpg",
          .upload_id = upload_id,
          .file_id = 7};
}

class ManualEffects : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    modules::notifications::NotificationManagerOptions options;
    // The manager and the test share this scheduler; delivered() moves it to make the manager
    // write what it has gathered.
    options.scheduler = scheduler_;
    // With native notifications off, the rows in the database are the outcome to check.
    options.native_notifications_enabled = false;
    ASSERT_TRUE(modules::notifications::publish_notification_manager(
        modules::notifications::NotificationManager::create(app_, std::move(options))));
    ASSERT_TRUE(db->conn()->execute(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')"));
  }
  void TearDown() override {
    // The published manager is withdrawn before the base teardown takes away the database it
    // writes to.
    ASSERT_TRUE(modules::notifications::publish_notification_manager(nullptr));
    test::UserDbTest::TearDown();
  }

  // Lets the handed-off adds reach the manager, then runs out the window.
  std::vector<database::repositories::Notification> delivered() {
    // The order matters: an add that arrived after the time had moved would wait in a window
    // nobody runs out, and its row would be missing.
    EXPECT_TRUE(test::spawned_tasks_done());
    scheduler_->advance(30s);
    auto rows = db->conn()->query_map<database::repositories::Notification>(
        std::string("SELECT ") + std::string(database::repositories::kNotificationColumns) +
            " FROM notifications",
        {}, database::repositories::read_notification_row);
    EXPECT_TRUE(rows.has_value());
    // A failed query has already been recorded as a test failure; the empty list just lets the
    // caller go on.
    return rows.value_or(std::vector<database::repositories::Notification>{});
  }

  // A registry whose checksum member is `checksum` (none: no checksum actor).
  static std::unique_ptr<actors::RegistryCell> registry_with(
      actors::Sender<ChecksumMessage> checksum) {
    auto cell = std::make_unique<actors::RegistryCell>();
    auto registry = std::make_shared<actors::ActorRegistry>();
    // A null sender is allowed and gives a registry that is set but has no checksum actor, unlike
    // a cell that was never filled.
    registry->checksum = std::move(checksum);
    cell->set(std::move(registry));
    return cell;
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
  test::LogCapture logs_;
};

// Two duplicates make two log lines but a single notification that counts both, since they share
// kind and target.
TEST_F(ManualEffects, DuplicatesAreLoggedAndBatchedWithoutChecksumRequests) {
  auto channel = runtime::Channel<ChecksumMessage>::create();
  const auto registry = registry_with(channel);
  ManualPostCommitEffects effects;
  effects.duplicates = {{"/Fotos/a.jpg", "a.jpg", "t1", 2048}, {"/Fotos/b.jpg", "b.jpg", "t1", 1}};
  dispatch_manual_side_effects(std::move(effects), *registry);

  const auto logged = logs_->matching("Arquivo duplicado ignorado");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, telemetry::Level::Debug);
  for (const auto* field : {"file_name", "file_path", "file_size", "target_id"}) {
    // Stops the test before the value checks below would follow a null field.
    ASSERT_NE(logged[0].find(field), nullptr) << field;
  }
  EXPECT_EQ(telemetry::value_text(logged[0].find("file_name")->value), "a.jpg");
  EXPECT_EQ(telemetry::value_text(logged[0].find("file_path")->value), "/Fotos/a.jpg");
  EXPECT_EQ(telemetry::value_text(logged[0].find("file_size")->value), "2048");
  EXPECT_EQ(telemetry::value_text(logged[1].find("file_name")->value), "b.jpg");

  const auto rows = delivered();
  ASSERT_EQ(rows.size(), 1u);  // one batch per kind and target
  EXPECT_EQ(rows[0].type, "duplicate");
  auto data = shared::parse_strict(rows[0].data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->at("count"), 2);
  std::vector<std::string> paths;
  for (const auto& file : data->at("files")) paths.push_back(file.at("path"));
  // Sorted first, so the check holds whatever order the files were gathered in.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/Fotos/a.jpg", "/Fotos/b.jpg"}));
  // A duplicate queues no upload, so there is nothing to hash.
  EXPECT_EQ(channel->size(), 0u);
}

TEST_F(ManualEffects, ChecksumRequestsGoToTheActorInOrder) {
  auto channel = runtime::Channel<ChecksumMessage>::create();
  const auto registry = registry_with(channel);
  ManualPostCommitEffects effects;
  effects.checksum_messages = {request("u1"), request("u2"), request("u3")};
  dispatch_manual_side_effects(std::move(effects), *registry);

  std::vector<std::string> sent;
  while (auto message = channel->try_recv()) sent.push_back(message->upload_id.value_or(""));
  EXPECT_EQ(sent, (std::vector<std::string>{"u1", "u2", "u3"}));
  // Checksum requests alone raise no notification, even after the window has run out.
  EXPECT_TRUE(delivered().empty());
}

// Covers the three ways a request can find no receiver: a cell never filled, a registry without a
// checksum actor, and an actor whose channel is closed. In each case the call returns normally and
// logs nothing at any level.
TEST_F(ManualEffects, UndeliverableChecksumRequestsAreDroppedSilently) {
  auto closed = runtime::Channel<ChecksumMessage>::create();
  closed->close();
  const auto not_started = std::make_unique<actors::RegistryCell>();
  const auto without_checksum = registry_with(nullptr);
  const auto ended = registry_with(closed);
  for (const auto* registry : {not_started.get(), without_checksum.get(), ended.get()}) {
    // Cleared on each pass, so a stray line is blamed on the registry that caused it.
    logs_->clear();
    ManualPostCommitEffects effects;
    effects.checksum_messages = {request("u1"), request("u2")};
    dispatch_manual_side_effects(std::move(effects), *registry);
    EXPECT_TRUE(logs_->events().empty());
  }
}

}  // namespace
}  // namespace tovrel::actors::upload
