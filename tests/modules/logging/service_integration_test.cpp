/*
 * Follows log entries from the parameters they are built from to the rows SQLite keeps. Building
 * an entry needs no database; persist_log stores it, retries when no connection is free, logs a
 * failure by its kind, and raises or lowers the disk-full alert. The alert flag, its clock and the
 * app handle are process-wide, so the fixture resets the flag and the recorded events around each
 * test. The tests that need a small pool reopen the database and seed it again.
 */
#include "modules/logging/service.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "modules/system/disk_alert.hpp"
#include "shared/time.hpp"
#include "support/log_capture.hpp"
#include "support/modules/system_slots.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::modules::logging {
namespace {

using database::repositories::Log;
using database::repositories::LogsDb;

// The handle slot is set once per process; every test here shares one recording handle.
std::shared_ptr<platform::RecordingAppHandle> recording() {
  // The lambda runs on the first call only, so the slot is set once however many tests ask for the
  // handle.
  static auto handle = [] {
    auto h = std::make_shared<platform::RecordingAppHandle>();
    system::APP_HANDLE().set(h);
    return h;
  }();
  return handle;
}

// The upload, file, monitoring and target ids match the rows that seed inserts, so the entry
// passes the foreign keys; tests change single fields to break it.
UploadLogParams upload_params() {
  UploadLogParams p;
  p.upload_id = "u1";
  p.file_id = 1;
  p.folder_id = 77;
  p.monitoring_id = 1;
  p.file_name = "a.jpg";
  p.file_size = 2048;
  p.media_type = "photo";
  p.target_id = "t1";
  p.target_name = "Formatura";
  p.target_type = "album";
  p.folder_name = "Cerimônia";
  p.checksum = "abc";
  p.error = "timeout";
  p.error_code = "network";
  p.duration_ms = 1530;
  p.upload_speed_bps = 1000;
  p.retries = 2;
  return p;
}

// Leaves error unset, so a test can compare the message with and without one.
MonitoringLogParams monitoring_params() {
  MonitoringLogParams p;
  p.folder_id = 5;
  p.target_id = "t1";
  p.target_name = "Formatura";
  p.target_type = "album";
  p.path = "/fotos";
  return p;
}

class LoggingServiceTest : public test::UserDbTest {
 protected:
  // The base class opens the database that seed writes to, so it goes first. The handle is shared
  // by the whole process and still holds the events of earlier tests.
  void SetUp() override {
    test::UserDbTest::SetUp();
    seed(*db);
    handle = recording();
    handle->clear();
    system::DISK_FULL_ACTIVE().store(false);
  }
  void TearDown() override {
    system::DISK_FULL_ACTIVE().store(false);
    test::UserDbTest::TearDown();
  }

  // Static and given its database, so that tests which reopen it with other pool settings can fill
  // the new one. The target and file rows come before the upload that refers to them.
  static void seed(const test::UserDb& user_db) {
    ASSERT_TRUE(user_db.conn()->execute_batch(
        "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
        "INSERT INTO files (directory_path, file_name, full_path, file_size) "
        "  VALUES ('/fotos', 'a.jpg', '/fotos/a.jpg', 10);"
        "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', '/fotos', 'active');"
        "INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, status) "
        "  VALUES ('u1', 't1', 1, 'a.jpg', '/fotos/a.jpg', 10, 'pending');"));
  }

  // value() throws when the query fails, which ends the test instead of giving a wrong count.
  std::int64_t stored_count() {
    return db->conn()->query_scalar<std::int64_t>("SELECT COUNT(*) FROM logs").value();
  }

  // Gives the alert's announcements in the order they were sent: true then false means raised once
  // and lowered once.
  std::vector<bool> announced() {
    std::vector<bool> out;
    for (const auto& e : handle->events_named(system::kDiskFullEvent)) {
      out.push_back(e.payload.at("active").get<bool>());
    }
    return out;
  }

  std::shared_ptr<platform::RecordingAppHandle> handle;
};

TEST(LoggingServiceStatus, EventTypeToStatus) {
  // Matching is case-sensitive, a type that fits no rule counts as success, and failure wins over
  // cancellation when both words occur.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"upload.failed", "error"},        {"monitoring.error", "error"},
      {"upload.cancelled", "warning"},   {"file.ignored", "warning"},
      {"upload.started", "success"},     {"upload.completed", "success"},
      {"upload.retry", "success"},       {"monitoring.started", "success"},
      {"monitoring.stopped", "success"}, {"upload.FAILED", "success"},
      {"cancelled.failed", "error"},     {"", "success"},
  };
  for (const auto& [type, status] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(LoggingService::map_event_type_to_status(type), status);
  }
}

TEST(LoggingServiceBuild, EntriesCarryIdTimeAndParams) {
  // The random form of a UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto p = upload_params();
  const Log log = LoggingService::create_upload_log("upload.failed", p, std::nullopt);
  EXPECT_TRUE(std::regex_match(log.id, uuid)) << log.id;
  EXPECT_TRUE(log.timestamp.ends_with("+00:00")) << log.timestamp;
  EXPECT_TRUE(shared::parse_rfc3339(log.timestamp).has_value()) << log.timestamp;
  // The same parameters give a new id each time, so an id names one entry and not its content.
  EXPECT_NE(LoggingService::create_upload_log("upload.failed", p, std::nullopt).id, log.id);

  // The id and time differ on each run and are copied from the entry. Comparing the whole entry
  // also proves that the fields not set here, such as the message, kept their defaults.
  Log expected;
  expected.id = log.id;
  expected.timestamp = log.timestamp;
  expected.event_type = "upload.failed";
  expected.file_id = 1;
  expected.upload_id = "u1";
  expected.monitoring_id = 1;
  expected.file_name = "a.jpg";
  expected.file_size = 2048;
  expected.media_type = "photo";
  expected.target_id = "t1";
  expected.target_name = "Formatura";
  expected.target_type = "album";
  expected.folder_id = 77;
  expected.folder_name = "Cerimônia";
  expected.status = "error";
  expected.error = "timeout";
  expected.error_code = "network";
  expected.duration_ms = 1530;
  expected.retries = 2;
  expected.upload_speed_bps = 1000;
  expected.checksum = "abc";
  EXPECT_EQ(log, expected);

  auto m = monitoring_params();
  m.error = "sem acesso";
  const Log mon = LoggingService::create_monitoring_log("monitoring.stopped", m, "Parado");
  EXPECT_TRUE(std::regex_match(mon.id, uuid));
  EXPECT_EQ(mon.message, "Parado");
  // The status follows from the event type alone: the error text set above does not turn it into
  // "error".
  EXPECT_EQ(mon.status, "success");
  EXPECT_EQ(mon.folder_id, 5);
  EXPECT_EQ(mon.file_id, std::nullopt);
  EXPECT_EQ(mon.monitoring_id, std::nullopt);
  EXPECT_EQ(mon.upload_id, std::nullopt);
  EXPECT_EQ(mon.notification_id, std::nullopt);
  EXPECT_EQ(mon.file_name, "");
  EXPECT_EQ(mon.media_type, "unknown");
  EXPECT_EQ(mon.file_size, 0);
  EXPECT_EQ(mon.retries, 0);
  EXPECT_EQ(mon.error, "sem acesso");
  EXPECT_EQ(mon.error_code, std::nullopt);
  EXPECT_EQ(mon.checksum, std::nullopt);
}

// Does not use the fixture, because it needs a process in which no database is open.
TEST(LoggingServiceNoPool, PersistAndLoadFailBeforeLogin) {
  // With a pool left open, the calls below would reach a database and say nothing about the time
  // before login.
  ASSERT_FALSE(database::get_pool().has_value());
  const std::string expected = "Erro ao obter pool: " + std::string(database::NOT_INITIALIZED_TEXT);
  EXPECT_EQ(
      LoggingService::persist_log(LoggingService::create_monitoring_log(
                                      "monitoring.started", monitoring_params(), std::nullopt))
          .error(),
      expected);
  EXPECT_EQ(LoggingService::load_upload_params_by_id("u1").error(), expected);
}

TEST_F(LoggingServiceTest, PersistedEntriesReadBack) {
  ASSERT_TRUE(LoggingService::persist_log(LoggingService::create_upload_log(
                                              "upload.completed", upload_params(), std::nullopt))
                  .has_value());
  // Logged twice, first without an error and then with one, to get both forms of the message.
  auto m = monitoring_params();
  ASSERT_TRUE(LoggingService::log_monitoring_error(m).has_value());
  m.error = "pasta sumiu";
  ASSERT_TRUE(LoggingService::log_monitoring_error(m).has_value());

  // Sorting by message fixes the order: the text without a reason is a prefix of the one with it
  // and comes first.
  const auto rows = db->conn()->query_map<std::vector<std::string>>(
      "SELECT event_type, level, message FROM logs ORDER BY message", {},
      [](const database::Row& r) -> std::expected<std::vector<std::string>, database::SqlError> {
        return std::vector<std::string>{*r.get<std::string>(0), *r.get<std::string>(1),
                                        *r.get<std::string>(2)};
      });
  ASSERT_TRUE(rows.has_value());
  // The last message joins the status and the error text, which is why a completed upload reads
  // "success: timeout" with these parameters.
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{
                       {"monitoring.error", "error", "Erro no monitoramento"},
                       {"monitoring.error", "error", "Erro no monitoramento: pasta sumiu"},
                       {"upload.completed", "info", "Upload success: timeout"},
                   }));
  // Three rows are stored, but the page holds only the upload entry.
  const auto page = LogsDb(db->pool()).get_logs_paginated(1, 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_EQ(page->logs.size(), 1u);
  EXPECT_EQ(page->logs[0].checksum, "abc");
  EXPECT_EQ(page->logs[0].upload_speed_bps, 1000);
  EXPECT_TRUE(announced().empty());
}

TEST_F(LoggingServiceTest, FailuresAreLoggedByKind) {
  test::LogCapture capture;
  auto p = upload_params();
  // No such target was seeded, so the insert breaks the foreign key: a lasting failure, logged as
  // an error and not as a warning.
  p.target_id = "gone";
  const auto r = LoggingService::persist_log(
      LoggingService::create_upload_log("upload.failed", p, std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erro ao inserir log: FOREIGN KEY constraint failed");
  const auto logged = capture->matching("Erro ao persistir log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, telemetry::Level::Error);
  EXPECT_EQ(logged[0].message,
            "Erro ao persistir log: Erro ao inserir log: FOREIGN KEY constraint failed");
  EXPECT_TRUE(logged[0].fields.empty());
  EXPECT_EQ(stored_count(), 0);

  // Only writes the warning; the caller passes the words that end it.
  LoggingService::warn_missing_upload("42", "log de retry");
  const auto missing = capture->matching("não encontrado");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, telemetry::Level::Warn);
  EXPECT_EQ(missing[0].message, "Upload 42 não encontrado para log de retry");
}

// Every connection is held elsewhere: the store is retried, then reported as transient.
TEST_F(LoggingServiceTest, TransientFailureIsAWarningAndKeepsTheAlert) {
  // One connection and a 5 ms wait make each try run out of connections quickly.
  database::PoolSettings one;
  one.max_connections = 1;
  one.checkout_timeout = std::chrono::milliseconds(5);
  // Closes the fixture's database before the new one is opened. The new one starts empty, so it is
  // seeded again, and that has to happen before held takes the only connection.
  db.reset();
  auto opened = test::UserDb::open("busy", one);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  db.emplace(std::move(*opened));
  seed(*db);
  // Set by hand, so no event is recorded; a transient failure has to leave the flag up and
  // announce nothing.
  system::DISK_FULL_ACTIVE().store(true);

  test::LogCapture capture;
  auto held = db->conn();
  const auto r = LoggingService::persist_log(
      LoggingService::create_upload_log("upload.started", upload_params(), std::nullopt));
  ASSERT_FALSE(r.has_value());
  const std::string error = "Erro ao obter conexão: " + std::string(database::POOL_TIMEOUT_TEXT);
  EXPECT_EQ(r.error(), error);
  const auto warned = capture->matching("Erro ao persistir log");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
  EXPECT_EQ(warned[0].message, "Erro ao persistir log (transitório): " + error);
  // One line for each of the four retries after the first try; the final failure is the single
  // warning checked above.
  EXPECT_EQ(capture->matching("tentando novamente").size(), 4u);
  EXPECT_TRUE(system::DISK_FULL_ACTIVE().load());
  EXPECT_TRUE(announced().empty());
}

// A full disk on real SQLite: the database may not grow beyond its current pages.
TEST_F(LoggingServiceTest, DiskFullRaisesTheAlertOnceAndFiveSecondsOfEntriesLowerIt) {
  auto at = std::chrono::steady_clock::time_point{};
  // The alert reads its time from at, so the test moves the clock by assigning to it and never
  // waits.
  system::set_disk_alert_clock([&] { return at; });
  database::PoolSettings one;
  // SQLite keeps the page limit per connection. With a second one in the pool, persist_log could
  // get a connection without the limit.
  one.max_connections = 1;
  db.reset();
  auto opened = test::UserDb::open("disk_full", one);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  db.emplace(std::move(*opened));
  seed(*db);
  // SQLite does not go below the present size, so a limit of 1 means that no further page can be
  // added.
  ASSERT_TRUE(db->conn()->execute_batch("PRAGMA max_page_count = 1"));

  test::LogCapture capture;
  auto big = upload_params();
  // 64 KiB cannot fit into the free space of the pages already there, so the insert has to ask for
  // new ones.
  big.file_name = std::string(64 * 1024, 'x');
  // Two failures in a row: each one is logged, but the alert is announced only the first time.
  for (int i = 0; i < 2; ++i) {
    const auto r = LoggingService::persist_log(
        LoggingService::create_upload_log("upload.failed", big, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Erro ao inserir log: database or disk is full");
  }
  EXPECT_TRUE(system::DISK_FULL_ACTIVE().load());
  EXPECT_EQ(announced(), std::vector<bool>{true});
  const auto warned = capture->matching("Erro ao persistir log (disco cheio): ");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
  EXPECT_EQ(warned[0].message,
            "Erro ao persistir log (disco cheio): Erro ao inserir log: database or disk is full");
  EXPECT_TRUE(capture->matching("tentando novamente").empty());  // a full disk is not retried

  // Another kind of failure leaves the alert as it is.
  auto orphan = upload_params();
  orphan.target_id = "gone";
  ASSERT_FALSE(LoggingService::persist_log(
                   LoggingService::create_upload_log("upload.failed", orphan, std::nullopt))
                   .has_value());
  EXPECT_TRUE(system::DISK_FULL_ACTIVE().load());

  ASSERT_TRUE(db->conn()->execute_batch("PRAGMA max_page_count = 1000000"));
  // The first stored entry starts the five seconds at 0; at 4 the alert is still up. The entry at
  // 5 completes them and lowers it.
  for (const auto when : {std::chrono::seconds(0), std::chrono::seconds(4)}) {
    at = std::chrono::steady_clock::time_point{} + when;
    ASSERT_TRUE(LoggingService::persist_log(LoggingService::create_upload_log(
                                                "upload.completed", upload_params(), std::nullopt))
                    .has_value());
  }
  EXPECT_TRUE(system::DISK_FULL_ACTIVE().load()) << "no flicker while space just came back";
  at = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
  ASSERT_TRUE(LoggingService::persist_log(LoggingService::create_upload_log(
                                              "upload.completed", upload_params(), std::nullopt))
                  .has_value());
  EXPECT_FALSE(system::DISK_FULL_ACTIVE().load());
  EXPECT_EQ(announced(), (std::vector<bool>{true, false}));
  // The clock lambda refers to the local at, so it has to be taken out before the test returns.
  system::set_disk_alert_clock({});
  // The entries stored at 0, 4 and 5 seconds; the three failed ones left no row.
  EXPECT_EQ(stored_count(), 3);
}

TEST_F(LoggingServiceTest, LoadUploadParams) {
  // Gives the columns values that differ from the defaults, so a field that is not loaded shows up
  // in the comparison.
  ASSERT_TRUE(db->conn()->execute_batch(
      "UPDATE uploads SET folder_id = 9, folder_name = 'Festa', checksum = 'c1', error = 'e', "
      "  retries = 3, media_type = 'video', subfolder = 'Festa' WHERE id = 'u1';"));
  auto loaded = LoggingService::load_upload_params_by_id("u1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The result has two layers: the outer one fails when the query does, the inner one is empty
  // when there is no such upload.
  ASSERT_TRUE(loaded->has_value());
  UploadLogParams expected;
  expected.upload_id = "u1";
  expected.file_id = 1;
  expected.folder_id = 9;
  expected.file_name = "a.jpg";
  expected.file_size = 10;
  expected.media_type = "video";
  expected.target_id = "t1";
  expected.target_name = "Formatura";
  expected.target_type = "album";
  expected.folder_name = "Festa";
  expected.checksum = "c1";
  expected.error = "e";
  expected.retries = 3;
  EXPECT_EQ(**loaded, expected);

  // A row whose target is gone, with no media type.
  {
    // The braces hand the connection back before the next load. The foreign-key switch belongs to
    // the connection, so it is turned on again before others use it.
    auto c = db->conn();
    ASSERT_TRUE(
        c->execute_batch("PRAGMA foreign_keys = OFF;"
                         "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                         "status, monitoring_id) "
                         "  VALUES ('u2', 'gone', 'b.mov', '/fotos/b.mov', 5, 'failed', 1);"
                         "PRAGMA foreign_keys = ON;"));
  }
  loaded = LoggingService::load_upload_params_by_id("u2");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  // A missing target does not drop the upload; its name and type, and the missing media type, are
  // filled with fixed defaults.
  EXPECT_EQ((*loaded)->target_name, "Álbum");
  EXPECT_EQ((*loaded)->target_type, "album");
  EXPECT_EQ((*loaded)->media_type, "photo");
  EXPECT_EQ((*loaded)->monitoring_id, 1);
  EXPECT_EQ((*loaded)->file_id, std::nullopt);

  loaded = LoggingService::load_upload_params_by_id("42");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  // The id is matched as plain text. Spliced into the SQL, this one would make the condition true
  // for every row.
  loaded = LoggingService::load_upload_params_by_id("u1' OR '1'='1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());

  // Comes last, because a retired pool hands out no more connections. The pool itself is still
  // found, so the error speaks of the connection and not of the pool.
  ASSERT_TRUE(db->pool()->retire(std::chrono::milliseconds(100)).has_value());
  EXPECT_EQ(LoggingService::load_upload_params_by_id("u1").error(),
            "Erro ao obter conexão: " + std::string(database::NOT_INITIALIZED_TEXT));
}

}  // namespace
}  // namespace tovrel::modules::logging
