/*
 * Drives notifications from the notify calls, or from add_batch directly, through a manager to the
 * emitted events, the native notifications and the stored rows, with time moved by hand. The
 * fixture builds a manager over a recording app and a virtual-clock scheduler and publishes it,
 * which is how the free functions reach it. A test adds files, advances the clock past the batch
 * window, then compares what the app recorded with what the table holds. The locked-database test
 * stands outside the fixture, with its own database and an unpublished manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/repositories/notifications.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "shared/json.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::notifications {
namespace {

using namespace std::chrono_literals;
using database::repositories::Notification;

// gtest builds a new fixture object for each test, so the clock starts at zero and the recorded
// events start empty every time.
class Notify : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    NotificationManagerOptions options;
    options.scheduler = scheduler_;
    manager_ = NotificationManager::create(app_, std::move(options));
    ASSERT_TRUE(publish_notification_manager(manager_));
    auto conn = db->conn();
    // t1 is the one target these tests insert; evt-9, t2 and t3 have no row here.
    ASSERT_TRUE(
        conn->execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')"));
  }
  // The published manager is process-wide, so it is withdrawn before the database goes; otherwise
  // the next test could still reach this one.
  void TearDown() override {
    ASSERT_TRUE(publish_notification_manager(nullptr));
    test::UserDbTest::TearDown();
  }

  // Lets the handed-off adds reach the manager, then runs out the window.
  void deliver(std::size_t scheduled) {
    // The count is the total scheduled since the fixture was built, not the number still pending.
    // A failed ASSERT leaves only this helper, and the calling test carries on.
    ASSERT_TRUE(scheduler_->wait_for_scheduled(scheduled, 5s));
    // A flush that starts waiting at 0 s with a 30 s delay is due exactly at 30 s, and advance()
    // includes that instant.
    scheduler_->advance(30s);
  }

  // Rows of the same type come back in no fixed order. A failed query marks the test failed and
  // yields an empty list; ASSERT can't be used here because the function returns a value.
  std::vector<Notification> stored() {
    auto conn = db->conn();
    auto rows = conn->query_map<Notification>(
        std::string("SELECT ") + std::string(database::repositories::kNotificationColumns) +
            " FROM notifications ORDER BY type",
        {}, database::repositories::read_notification_row);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<Notification>{};
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
  std::shared_ptr<NotificationManager> manager_;
};

TEST_F(Notify, AFileOfAKnownTargetIsStoredUnderItsName) {
  notify_single("completed", "/Fotos/a.jpg", "a.jpg", 2048, "t1", std::nullopt);
  deliver(1);
  ASSERT_TRUE(app_->wait_for_events(1, 5s));
  const auto event = app_->events().at(0);
  EXPECT_EQ(event.payload.at("data").at("title"), "1 arquivo enviado para Formatura");
  EXPECT_EQ(event.payload.at("data").at("message"), "a.jpg");

  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, "completed");
  EXPECT_EQ(rows[0].target_id, std::optional<std::string>("t1"));
  // Compared as text, so the key order and the compact form are part of the expectation too.
  EXPECT_EQ(rows[0].data,
            R"({"count":1,"files":[{"name":"a.jpg","path":"/Fotos/a.jpg","size":2048}],)"
            R"("message":"a.jpg","preview":["a.jpg"],"target_name":"Formatura",)"
            R"("title":"1 arquivo enviado para Formatura"})");
  EXPECT_EQ(rows[0].data, shared::dump_json(event.payload.at("data")));
  EXPECT_EQ(app_->notifications().size(), 1u);
}

// With no targets row for evt-9, the id serves as the name in the JSON and the target_id column
// stays null.
TEST_F(Notify, AnUnknownTargetIsNamedByItsIdAndStoredWithoutTarget) {
  notify_single("discovered", "/Fotos/b.jpg", "b.jpg", 1, "evt-9", std::nullopt);
  deliver(1);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_id, std::nullopt);
  auto data = shared::parse_strict(rows[0].data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->at("target_name"), "evt-9");
  EXPECT_EQ(data->at("title"), "1 arquivo detectado para evt-9");
}

TEST_F(Notify, ErrorsCarryTheUserTextForAReadRefusal) {
  struct Case {
    const char* target;
    const char* error;
    const char* details;
  };
  // The permission error is replaced by advice to the user, the network error passes through
  // unchanged, and the HTTP error is cut down to the message field of its JSON body.
  const std::vector<Case> cases{
      {"t1", "Erro ao abrir arquivo: Permission denied (os error 13)",
       "Permissão de leitura negada para este arquivo. Revise as permissões do arquivo ou "
       "selecione a pasta novamente."},
      {"t2", "Erro de rede: connection reset", "Erro de rede: connection reset"},
      {"t3",
       "HTTP 400 Bad Request | target_id=t3 request_id=None url=http://svc/api/up/salvar-foto | "
       "{\"success\":false,\"message\":\"Arquivo recusado\"}",
       "Arquivo recusado"},
  };
  for (const auto& c : cases) {
    // A different target per case keeps the errors in separate batches, which gives one flush and
    // one event each.
    notify_error("/Fotos/c.jpg", "c.jpg", 3, c.target, c.error);
  }
  deliver(cases.size());
  auto events = app_->events();
  ASSERT_EQ(events.size(), cases.size());
  // The adds are handed off, so the events are searched for a match instead of being compared by
  // position.
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& e : events) {
      const auto& data = e.payload.at("data");
      if (e.payload.at("type") != "error") continue;
      if (data.at("files").at(0).at("path") != "/Fotos/c.jpg") continue;
      if (data.at("error_details") == c.details) found = true;
    }
    EXPECT_TRUE(found) << c.error;
  }
}

TEST_F(Notify, TwoAddsInOneWindowGiveOneRow) {
  manager_->add_batch("completed", {{"a.jpg", 1, "/Fotos/a.jpg"}}, "t1", "Formatura", std::nullopt);
  // Starts the first flush at 0 s, due at 30 s, and leaves the clock at 10 s with the window still
  // open.
  scheduler_->advance(10s);
  manager_->add_batch("completed", {{"b.jpg", 2, "/Fotos/b.jpg"}}, "t1", "Formatura", std::nullopt);
  // Reaches 30 s. Had the second add restarted the window, the flush would be due at 40 s and no
  // row would exist yet.
  scheduler_->advance(20s);
  auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  auto data = shared::parse_strict(rows[0].data);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->at("count"), 2);
  EXPECT_EQ(data->at("message"), "a.jpg, b.jpg");
  EXPECT_EQ(data->at("title"), "2 arquivos enviados para Formatura");
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->notifications().size(), 1u);

  // A later file opens a new batch with a flush of its own.
  manager_->add_batch("completed", {{"c.jpg", 3, "/Fotos/c.jpg"}}, "t1", "Formatura", std::nullopt);
  EXPECT_EQ(scheduler_->pending(), 1u);
  scheduler_->advance(30s);
  EXPECT_EQ(stored().size(), 2u);
  EXPECT_EQ(app_->events().size(), 2u);
}

TEST(NotifyLockedDatabase, TheEventStillGoesOutAndTheFailureIsLoggedOnce) {
  database::PoolSettings settings;
  // The short busy timeout makes each blocked insert give up after about 10 ms, so the retries
  // don't slow the test.
  settings.preferred_setup =
      "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=10; PRAGMA foreign_keys=ON;";
  settings.busy_timeout = std::chrono::milliseconds(10);
  auto db = test::UserDb::open("locked", settings);
  ASSERT_TRUE(db) << db.error();
  auto blocker = database::Connection::open(db->file());
  ASSERT_TRUE(blocker);
  // Holds the write lock from a second connection until the rollback, so every insert in between
  // finds the database locked.
  ASSERT_TRUE(blocker->execute_batch("BEGIN EXCLUSIVE;"));

  test::LogCapture logs;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto scheduler = std::make_shared<test::ManualFlushScheduler>();
  std::atomic<int> attempts{0};
  std::vector<std::chrono::milliseconds> waits;
  NotificationManagerOptions options;
  options.scheduler = scheduler;
  // Counts the attempts around the real insert. Both callbacks refer to locals of this test, so no
  // flush may run after it returns.
  options.persist = [&](const database::repositories::NewNotification& row) {
    ++attempts;
    return database::repositories::create_notification(row);
  };
  // Records the requested wait without sleeping, so the retries follow each other at once.
  options.retry_sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  auto manager = NotificationManager::create(app, std::move(options));
  manager->add_batch("error", {{"a.jpg", 1, "/Fotos/a.jpg"}}, "t1", "A", "falhou");
  scheduler->advance(30s);

  // Five attempts have four waits between them: none comes before the first or after the last.
  EXPECT_EQ(attempts.load(), 5);
  EXPECT_EQ(waits.size(), 4u);
  EXPECT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->notifications().size(), 1u);
  // One warning covers all five failed attempts, and the event and native notification still went
  // out.
  auto failures = logs->matching("ao persistir notificação");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, telemetry::Level::Warn);
  EXPECT_EQ(telemetry::value_text(failures[0].find("error")->value),
            "Erro ao inserir notificação: database is locked");
  ASSERT_TRUE(blocker->execute_batch("ROLLBACK;"));
}

// The fixture's manager is still alive but no longer published, so the notify calls have nothing
// to add to. TearDown clears the slot a second time, so clearing an empty slot must succeed too.
TEST_F(Notify, NothingHappensBeforeAManagerIsPublished) {
  ASSERT_TRUE(publish_notification_manager(nullptr));
  EXPECT_EQ(get_notification_manager(), nullptr);
  notify_single("completed", "/Fotos/a.jpg", "a.jpg", 1, "t1", std::nullopt);
  notify_error("/Fotos/a.jpg", "a.jpg", 1, "t1", "x");
  EXPECT_EQ(scheduler_->pending(), 0u);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Notify, PublishingReplacesTheManager) {
  EXPECT_EQ(get_notification_manager(), manager_);
  auto other_app = std::make_shared<platform::RecordingAppHandle>();
  auto installed = init_notification_manager(other_app);
  ASSERT_TRUE(installed);
  EXPECT_EQ(get_notification_manager(), *installed);
  // The default window matches the 30 s that deliver() advances.
  EXPECT_EQ((*installed)->batch_window_secs(), 30u);
  EXPECT_TRUE((*installed)->native_notifications_enabled());
}

}  // namespace
}  // namespace tovrel::modules::notifications
