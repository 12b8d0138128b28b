/*
 * Checks how the folder actor answers its messages and keeps its periodic run going. The enqueue
 * test calls handle_message directly on the test's thread, then reads the uploads table and the
 * batched notifications. The loop tests put the actor on a thread of its own, feed it through the
 * inbox channel, and replace its processing service with one that stamps the time and may answer
 * an error. Test and actor threads share those stamps under a mutex, and the tests poll for
 * results rather than sleep for a fixed time.
 */
#include "actors/monitoring/folder_actor/actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/repositories/folder_batch.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::actors::monitoring::folder_actor {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

class FolderActorTest : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    modules::notifications::NotificationManagerOptions options;
    options.scheduler = scheduler_;
    // The manager gets the manual scheduler, so batches are delivered when a test advances the
    // time and not by the wall clock.
    manager_ = modules::notifications::NotificationManager::create(app_, std::move(options));
    ASSERT_TRUE(modules::notifications::publish_notification_manager(manager_));
    ASSERT_TRUE(db->conn()->execute_batch(
        "INSERT INTO targets (id, type, name) VALUES ('42', 'album', 'Casamento');"
        "INSERT INTO monitorings (target_id, root_path, status) VALUES ('42', '/fotos', "
        "'active');"
        "INSERT INTO files (id, directory_path, file_name, full_path, file_size) "
        "VALUES (5, '/fotos', 'a.jpg', '/fotos/a.jpg', 10);"));
    // Remote id 77 for "sub" is what a row queued below /fotos/sub must carry as its folder_id.
    ASSERT_TRUE(database::repositories::save_folder_to_cache("42", "sub", "sub", 77, std::nullopt,
                                                             std::nullopt, std::nullopt));
  }
  void TearDown() override {
    // Withdraws this test's manager before the base teardown, so that a later test does not find
    // one tied to this app handle and scheduler.
    ASSERT_TRUE(modules::notifications::publish_notification_manager(nullptr));
    test::UserDbTest::TearDown();
  }

  // The defaults fit the rows seeded in SetUp: target 42, root /fotos and file 5. A caller changes
  // only the id, the path or the target.
  EnqueueUpload request(std::string id, std::string path, std::string target = "42") {
    EnqueueUpload r;
    r.upload_id = std::move(id);
    r.target_id = std::move(target);
    r.file_path = path;
    // The name is what follows the last slash. Without a slash, rfind gives npos, adding 1 wraps
    // to 0, and the whole path is taken.
    r.file_name = path.substr(path.rfind('/') + 1);
    r.media_type = "photo";
    r.file_mime = "image/jpeg";
    r.checksum = "abc";
    r.monitoring_root = "/fotos";
    r.file_size = 10;
    r.file_id = 5;
    return r;
  }
  // One text per upload, as in "u2|pending|77|mov|1|0|1" for monitoring 1. COALESCE is needed
  // because joining a NULL with || would make the whole text NULL. The last field is 1 when
  // discovered_at ends in +00:00.
  Strings rows() {
    return db->texts(
        "SELECT id || '|' || status || '|' || COALESCE(folder_id, 'NULL') || '|' || "
        "COALESCE(file_extension, 'NULL') || '|' || COALESCE(monitoring_id, 'NULL') || '|' || "
        "retries || '|' || (discovered_at LIKE '%+00:00') FROM uploads ORDER BY id");
  }
  // The files of the "enqueued" batches delivered once the window has passed.
  std::int64_t enqueued_notified() {
    // Spawned work has to finish before the time moves on, or a notification still on its way
    // could miss the count.
    EXPECT_TRUE(test::spawned_tasks_done());
    scheduler_->advance(30s);
    std::int64_t n = 0;
    for (const auto& e : app_->events_named("notification:batch")) {
      // Adds up the counts inside the batches, not the batches: two uploads give 2 whether they
      // arrive together or apart.
      if (e.payload.at("type") == "enqueued")
        n += e.payload.at("data").at("count").get<std::int64_t>();
    }
    return n;
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
  std::shared_ptr<modules::notifications::NotificationManager> manager_;
  std::shared_ptr<runtime::Channel<FolderMessage>> inbox_ =
      runtime::Channel<FolderMessage>::create();
};

TEST_F(FolderActorTest, EnqueueRequests) {
  FolderActor actor(app_, inbox_);
  const std::string monitoring = [&] {
    auto id = db->conn()->query_scalar<std::int64_t>("SELECT id FROM monitorings");
    // The "?" makes the later comparison of rows fail readably if the monitoring is not there.
    return id ? std::to_string(*id) : std::string("?");
  }();
  struct Case {
    std::string name;
    EnqueueUpload request;
    std::string error;  // "" for success
  };
  // The cases run in order on one database. The fourth fails only because the first has already
  // stored u1, and the fifth because no target 99 was seeded.
  const std::vector<Case> cases = {
      {"root, no id for the empty path", request("u1", "/fotos/IMG.JPG"), ""},
      {"known subfolder", request("u2", "/fotos/sub/a.b.MOV"), ""},
      {"unknown subfolder: left to the periodic run", request("u3", "/fotos/nova/x.jpg"), ""},
      {"id already queued", request("u1", "/fotos/outra.jpg"),
       "Erro ao inserir upload: UNIQUE constraint failed: uploads.id"},
      {"unknown target", request("u4", "/fotos/y.jpg", "99"),
       "Erro ao inserir upload: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = actor.handle_message(c.request);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.error)) << c.name;
    }
  }
  // u3 has no row although its request succeeded: a subfolder missing from the cache is not an
  // error, but nothing is inserted for it. The repeated u1 leaves the first row as it was.
  EXPECT_EQ(rows(), (Strings{"u1|pending|NULL|jpg|" + monitoring + "|0|1",
                             "u2|pending|77|mov|" + monitoring + "|0|1"}));
  EXPECT_TRUE(actor.handle_message(Notice{"qualquer"}).has_value());
  EXPECT_EQ(enqueued_notified(), 2);  // after successful inserts only
}

TEST(EnqueueExtension, LastDotOfTheName) {
  // A leading dot does not start an extension, so ".hidden" has none, while a trailing dot gives
  // an empty extension, which is distinct from having none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"IMG.JPG", "jpg"},         {"a.b.MOV", "mov"}, {".hidden", std::nullopt},
      {"semponto", std::nullopt}, {"name.", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(enqueue_extension(name), want) << name;
}

// A loop on a thread with a period of a few milliseconds; the processing is counted.
struct RunningActor {
  // Guards ticks and errors, which the actor's thread changes while the test reads.
  std::mutex mutex;
  std::vector<Clock::time_point> ticks;
  std::vector<std::string> errors;  // answered by the next ticks, in order
  // Declared last so that it is destroyed first: its destructor requests a stop and joins while
  // the mutex and vectors used by the thread still exist.
  std::jthread thread;

  // `first_errors` are set before the actor's thread starts, so that its first runs answer them
  // however the threads are scheduled.
  RunningActor(std::shared_ptr<runtime::Channel<FolderMessage>> inbox,
               std::chrono::milliseconds period, std::chrono::milliseconds db_wait = 0ms,
               std::vector<std::string> first_errors = {})
      : errors(std::move(first_errors)) {
    FolderActorServices services;
    services.wait_for_database = [db_wait](std::stop_token stop) {
      return runtime::sleep_for(stop, db_wait);
    };
    services.process_preparing = [this]() -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      // Stamped before the error check, so failed runs count as ticks too.
      ticks.push_back(Clock::now());
      if (errors.empty()) return {};
      // Copied out before the erase, which would leave a reference to the front element dangling.
      auto e = errors.front();
      errors.erase(errors.begin());
      return std::unexpected(e);
    };
    // Inbox, period and services are captured by value because the constructor returns while the
    // thread runs on. The processing service still points to this object, which therefore has to
    // stay where it is.
    thread = std::jthread([inbox, period, services](std::stop_token stop) {
      FolderActor(nullptr, inbox, {.period = period}, services).run(stop);
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return ticks.size();
  }
};

TEST_F(FolderActorTest, MessagesAreHandledBetweenTicksAndAClosedChannelLeavesTheTicks) {
  RunningActor running(inbox_, 20ms);
  ASSERT_TRUE(test::eventually([&] { return running.count() >= 1; }));
  ASSERT_TRUE(inbox_->send(Notice{"x"}));
  ASSERT_TRUE(inbox_->send(request("m1", "/fotos/m.jpg")));
  EXPECT_TRUE(test::eventually([&] { return rows().size() == 1; }));
  inbox_->close();
  const auto before = running.count();
  // One more tick might have been under way when the channel closed; three more show that the loop
  // itself goes on.
  EXPECT_TRUE(test::eventually([&] { return running.count() >= before + 3; }));
}

TEST_F(FolderActorTest, BetweenLongTicksAMessageIsHandledAndAStopEndsTheWait) {
  // With a period of an hour, the first tick has to come at once, and no second tick can help the
  // message along.
  auto running = std::make_unique<RunningActor>(inbox_, std::chrono::hours(1));
  ASSERT_TRUE(test::eventually([&] { return running->count() >= 1; }));
  ASSERT_TRUE(inbox_->send(request("m1", "/fotos/m.jpg")));
  EXPECT_TRUE(test::eventually([&] { return rows().size() == 1; }));
  // The actor waits for its next message or tick alone, and a stop request still ends it.
  const auto stopping = Clock::now();
  // Destroying the actor's jthread requests the stop and joins, so the measured time covers the
  // whole way out of the loop.
  running.reset();
  EXPECT_LT(Clock::now() - stopping, 5s);
}

TEST_F(FolderActorTest, TicksMissedWhileWaitingForTheDatabaseRunOnce) {
  // Three and a half periods pass before the database is ready.
  RunningActor running(inbox_, 200ms, 700ms);
  // The missed ticks would run back to back: the run after the first comes a period later.
  // Read from the runs' own stamps, since a sleep of the test's overran a period on a busy machine.
  ASSERT_TRUE(test::eventually([&] { return running.count() >= 2; }));
  // Taken after the polling, because count() locks the same mutex. It is also released before
  // running is destroyed; held any longer, it could block a tick that the join is waiting for.
  std::lock_guard lock(running.mutex);
  // Ticks run back to back would be almost 0 ms apart. The bound is 180 and not 200 to allow for a
  // late first stamp.
  EXPECT_GE(running.ticks[1] - running.ticks[0], 180ms);
}

TEST_F(FolderActorTest, FailedRunsAreLoggedAndTheLoopGoesOn) {
  // Capturing starts before the actor's thread does, so the first failed runs cannot be logged
  // unseen.
  test::LogCapture logs;
  auto inbox = runtime::Channel<FolderMessage>::create();
  RunningActor running(
      inbox, 10ms, 0ms,
      {"Database não inicializado. Faça login primeiro.", "Erro ao buscar target"});
  // Runs 1 and 2 fail; run 3 starts only once the loop has logged both.
  ASSERT_TRUE(test::eventually([&] { return running.count() >= 3; }));
  // A missing database gets a message of its own at Info level, apart from the one for other
  // failures below.
  const auto info =
      logs->matching("[Folder] Banco não inicializado ao processar uploads em preparing");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0].level, telemetry::Level::Info);
  EXPECT_EQ(telemetry::value_text(info[0].find("target")->value), "monitoring.folder");
  EXPECT_EQ(logs->matching("[Folder] Erro ao processar uploads em preparing: Erro ao buscar target")
                .size(),
            1u);
}

}  // namespace
}  // namespace tovrel::actors::monitoring::folder_actor
