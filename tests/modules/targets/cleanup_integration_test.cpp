/*
 * Runs the reactions to a vanished target, a vanished folder and a refused access on a real test
 * database, and checks what each does to uploads, monitoring, cache, notifications and the
 * watcher. Stop requests land in a channel that the test drains, notifications wait for a
 * scheduler advanced by hand, and events go to a recording app handle. Further tests take away the
 * pool, the manager, the monitoring row or the write lock, to show which steps still run. The last
 * ones cover the sending of stop requests and the choice of a reaction from an error text.
 */
#include "modules/targets/cleanup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actors/monitoring/sync_errors.hpp"
#include "actors/registry.hpp"
#include "database/repositories/target_midias_cache.hpp"
#include "modules/notifications/manual_scheduler.hpp"
#include "modules/notifications/notify.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::modules::targets::cleanup {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
namespace cache = database::repositories::target_midias_cache;
using actors::monitoring::DiscoveryMessage;
using actors::monitoring::StopWatching;

// A registry whose discovery channel the test reads.
struct TestRegistry {
  // Held here as well as in the registry, so a test can read the channel or close it.
  std::shared_ptr<runtime::Channel<DiscoveryMessage>> discovery =
      runtime::Channel<DiscoveryMessage>::create();
  actors::RegistryCell cell;
  TestRegistry() {
    auto r = std::make_shared<actors::ActorRegistry>();
    r->discovery = discovery;
    cell.set(r);
  }
  // Target ids of the StopWatching requests received so far.
  Strings stops() {
    // Waiting 0 ms takes only what has already arrived. The channel is drained, so a second call
    // returns newer requests only, and messages of other kinds are dropped.
    Strings out;
    while (auto m = discovery->recv_for(0ms)) {
      if (auto* s = std::get_if<StopWatching>(&*m)) out.push_back(s->target_id);
    }
    return out;
  }
};

class CleanupTest : public test::UserDbTest {
 public:
  void SetUp() override {
    test::UserDbTest::SetUp();
    // A fresh scheduler for each SetUp, because some tests call SetUp again for every case and a
    // flush left from the previous one would be counted.
    scheduler_ = std::make_shared<test::ManualFlushScheduler>();
    notifications::NotificationManagerOptions options;
    options.scheduler = scheduler_;
    manager_ = notifications::NotificationManager::create(app_, std::move(options));
    ASSERT_TRUE(notifications::publish_notification_manager(manager_));
    // Target 42 has uploads in five states, which separates the three that get cancelled (pending,
    // uploading, preparing) from the done and failed ones. u6 belongs to target 7 and shows that a
    // reaction stays within its own target.
    exec(R"sql(
      INSERT INTO targets (id, type, name) VALUES ('42', 'album', 'Casamento'), ('7', 'album', 'Outro');
      INSERT INTO monitorings (target_id, root_path, status) VALUES ('42', '/fotos', 'active');
      INSERT INTO target_midias (target_id, remote_id, file_name, folder_id, media_type)
        VALUES ('42', 1, 'remoto.jpg', 0, 'photo');
      INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) VALUES
        ('u1', '42', 'a.jpg', '/fotos/a.jpg', 10, 'pending'),
        ('u2', '42', 'b.jpg', '/fotos/b.jpg', 20, 'uploading'),
        ('u3', '42', 'c.mov', '/fotos/c.mov', 30, 'preparing'),
        ('u4', '42', 'd.jpg', '/fotos/d.jpg', 40, 'done'),
        ('u5', '42', 'e.jpg', '/fotos/e.jpg', 50, 'failed'),
        ('u6', '7', 'f.jpg', '/outra/f.jpg', 60, 'pending');
    )sql");
  }
  void TearDown() override {
    ASSERT_TRUE(notifications::publish_notification_manager(nullptr));
    test::UserDbTest::TearDown();
  }

  void exec(std::string_view sql) {
    auto r = db->conn()->execute_batch(sql);
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  Strings column(std::string_view sql) { return db->texts(sql); }
  // Runs the notification tasks out and answers the files of the batch delivered, if any.
  std::optional<Strings> delivered_files(bool expected) {
    if (expected) {
      // The flush is scheduled by a background task, so this waits in real time for it to appear.
      // Advancing the clock earlier would find nothing due.
      if (!scheduler_->wait_for_scheduled(1, 5s)) return std::nullopt;
    } else {
      // With no batch expected there is nothing to wait for, so the spawned tasks are run out
      // first; a batch that came by mistake would still be seen.
      EXPECT_TRUE(test::spawned_tasks_done());
    }
    scheduler_->advance(30s);
    auto events = app_->events_named("notification:batch");
    if (events.empty()) return std::nullopt;
    Strings names;
    for (const auto& f : events.back().payload.at("data").at("files")) {
      names.push_back(f.at("name").get<std::string>());
    }
    std::sort(names.begin(), names.end());  // the cancel lists rows in no set order
    return names;
  }

  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  std::shared_ptr<test::ManualFlushScheduler> scheduler_ =
      std::make_shared<test::ManualFlushScheduler>();
  std::shared_ptr<notifications::NotificationManager> manager_;
  TestRegistry registry_;
  // Ties the reaction's stop callback to this fixture's registry, so its requests show up in
  // registry_.stops().
  StopWatchingFn stop() { return actors::stop_watching_through(registry_.cell); }
};

TEST_F(CleanupTest, EachReactionDoesItsSteps) {
  struct Case {
    std::string name;
    std::function<void(CleanupTest&)> react;
    std::string cancel_reason;
    bool target_deleted;
    Strings monitoring;  // status | last_error | deleted
    bool cache_dropped;
    std::optional<Strings> files;  // none: no batch reaches the interface
    std::string detail;
  };
  // A vanished target marks both target and monitoring as deleted, while the other two only pause
  // the monitoring. The cache survives the vanished folder alone. That reaction's batch names the
  // folder itself, "fotos" from /fotos, where the others list the three cancelled files. The
  // cancel reason spells Album without the accent that the notification uses, and both are
  // compared exactly.
  const std::vector<Case> cases = {
      {"target gone",
       [](CleanupTest& t) { handle_target_not_found("42", "Target ID 42", t.stop()); },
       "Album/Evento não encontrado na API: Target ID 42",
       true,
       {"active|NULL|deleted"},
       true,
       Strings{"a.jpg", "b.jpg", "c.mov"},
       "Álbum/Evento não encontrado na API: Target ID 42"},
      {"folder gone",
       [](CleanupTest& t) { handle_path_not_found(t.app_, "42", "/fotos", t.stop()); },
       "Pasta monitorada não existe: /fotos",
       false,
       {"paused|Pasta não encontrada: /fotos|live"},
       false,
       Strings{"fotos"},
       "Pasta monitorada não existe mais: /fotos. Monitoramento foi pausado."},
      {"access denied",
       [](CleanupTest& t) { handle_access_denied("42", t.stop()); },
       "Acesso negado pela API: inscrição do usuário não está confirmada no álbum",
       false,
       {"paused|Acesso negado pela API: inscrição do usuário não está confirmada no álbum|live"},
       true,
       Strings{"a.jpg", "b.jpg", "c.mov"},
       "Sua inscrição neste álbum não está confirmada. O monitoramento foi pausado até a "
       "inscrição ser liberada no painel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run SetUp, so even the first case begins by tearing down. Each case then
    // gets fresh rows, a fresh manager and a fresh scheduler, and gtest's own TearDown closes the
    // last one.
    TearDown();
    SetUp();
    // The recording handle is a member that SetUp does not replace, so the events of the previous
    // case have to be cleared here.
    app_->clear();
    // Makes sure the cache is filled before the reaction; otherwise an empty entry afterwards
    // would not show that it was dropped.
    ASSERT_TRUE(cache::contains("42", 0, "remoto.jpg").value_or(false));
    c.react(*this);

    // In id order: u1 to u3 carry the reason, while u4, u5 and u6 keep their status and have no
    // error.
    EXPECT_EQ(column("SELECT status || '|' || COALESCE(error, '') FROM uploads ORDER BY id"),
              (Strings{"cancelled|" + c.cancel_reason, "cancelled|" + c.cancel_reason,
                       "cancelled|" + c.cancel_reason, "done|", "failed|", "pending|"}));
    EXPECT_EQ(column("SELECT CAST(deleted_at IS NOT NULL AS TEXT) FROM targets WHERE id = '42'"),
              Strings{c.target_deleted ? "1" : "0"});
    EXPECT_EQ(column("SELECT status || '|' || COALESCE(last_error, 'NULL') || '|' || "
                     "CASE WHEN deleted_at IS NULL THEN 'live' ELSE 'deleted' END "
                     "FROM monitorings WHERE target_id = '42'"),
              c.monitoring);
    EXPECT_EQ(cache::CACHE.cached("42", 0) == nullptr, c.cache_dropped);
    EXPECT_EQ(registry_.stops(), Strings{"42"});
    EXPECT_EQ(delivered_files(c.files.has_value()), c.files);
    if (c.files) {
      EXPECT_EQ(
          app_->events_named("notification:batch").back().payload.at("data").at("error_details"),
          c.detail);
    }
    const auto gone = app_->events_named("monitoring:path-not-found");
    if (c.name == "folder gone") {
      ASSERT_EQ(gone.size(), 1u);
      const auto& p = gone[0].payload;
      Strings keys;
      for (const auto& [k, v] : p.items()) keys.push_back(k);
      // The keys are compared in the payload's own order, so a moved field fails as well as a
      // missing one.
      EXPECT_EQ(keys, (Strings{"target_id", "target_name", "path", "reason", "timestamp"}));
      EXPECT_EQ(p.at("target_name"), "Casamento");
      EXPECT_EQ(p.at("path"), "/fotos");
      EXPECT_EQ(p.at("reason"), "path_not_found");
      // The time is written in UTC with a numeric offset, not with a Z.
      EXPECT_TRUE(p.at("timestamp").get<std::string>().ends_with("+00:00"));
    } else {
      EXPECT_TRUE(gone.empty());
    }
  }
}

TEST_F(CleanupTest, WithoutAPoolTheReactionEndsAtTheSecondPoolAccess) {
  db.reset();  // unpublished: get_pool fails as before login
  test::LogCapture logs;
  handle_target_not_found("42", "Target ID 42", stop());
  Strings operations;
  for (const auto& e : logs->matching("[TargetCleanup] falha na limpeza")) {
    operations.push_back(telemetry::value_text(e.find("operation")->value));
  }
  // The first step logs its failure and the reaction goes on; the failed pool access after it ends
  // the reaction, before any stop request or notification.
  EXPECT_EQ(operations, (Strings{"mark_target_as_deleted", "get_pool"}));
  EXPECT_TRUE(registry_.stops().empty());
  EXPECT_EQ(scheduler_->pending(), 0u);
}

TEST_F(CleanupTest, WithoutAManagerNoNotificationAndNoEvent) {
  ASSERT_TRUE(notifications::publish_notification_manager(nullptr));
  test::LogCapture logs;
  handle_path_not_found(app_, "42", "/fotos", stop());
  handle_access_denied("42", stop());
  EXPECT_EQ(logs->matching("[PathCleanup] NotificationManager não disponível").size(), 1u);
  EXPECT_EQ(logs->matching("[TargetCleanup] NotificationManager não disponível").size(), 1u);
  // Without a manager the event for the interface is skipped too, not just the notification.
  EXPECT_TRUE(app_->events_named("monitoring:path-not-found").empty());
  // The database steps ran all the same.
  EXPECT_EQ(column("SELECT status FROM monitorings WHERE target_id = '42'"), Strings{"paused"});
}

TEST_F(CleanupTest, FolderGoneBeforeTheMonitoringRowExists) {
  // The target row goes as well, which leaves the event no name to show.
  exec("DELETE FROM monitorings; DELETE FROM targets WHERE id = '42';");
  test::LogCapture logs;
  handle_path_not_found(app_, "42", "/fotos", stop());
  EXPECT_EQ(logs->matching("[PathCleanup] Monitoring ainda não foi criado no DB").size(), 1u);
  // The absent monitoring row is logged but holds nothing up: the stop request and the event still
  // go out.
  EXPECT_EQ(registry_.stops(), Strings{"42"});
  const auto gone = app_->events_named("monitoring:path-not-found");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].payload.at("target_name"), "42");  // no name: the id
}

TEST(CleanupLocked, ALockedDatabaseIsLoggedAsPassingAndTheStepsGoOn) {
  database::PoolSettings quick;
  quick.busy_timeout = 20ms;  // the cleanup's statements give up quickly
  auto db = test::UserDb::open("cleanup_locked", quick);
  ASSERT_TRUE(db.has_value()) << db.error();
  ASSERT_TRUE(db->conn()->execute_batch(
      "INSERT INTO targets (id, type, name) VALUES ('42', 'album', 'A');"
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "VALUES ('u1', '42', 'a.jpg', '/a.jpg', 1, 'pending');"));
  auto writer = db->conn();  // another connection holds the write lock
  // BEGIN IMMEDIATE takes the write lock at once and the transaction is left open, so every write
  // of the cleanup runs into its 20 ms limit and fails as locked.
  ASSERT_TRUE(writer->execute_batch("BEGIN IMMEDIATE; UPDATE targets SET name = name;"));
  TestRegistry registry;
  test::LogCapture logs;
  handle_target_not_found("42", "Target ID 42", actors::stop_watching_through(registry.cell));
  Strings passing;
  for (const auto& e :
       logs->matching("[TargetCleanup] falha transitória na limpeza (será retentada)")) {
    EXPECT_EQ(e.level, telemetry::Level::Warn);
    passing.push_back(telemetry::value_text(e.find("operation")->value));
  }
  // Each failed write is logged under its own name and the next one is still tried, so all three
  // appear in the order of the steps.
  EXPECT_EQ(passing, (Strings{"mark_target_as_deleted", "cancel_pending_uploads",
                              "mark_monitoring_deleted"}));
  EXPECT_TRUE(logs->matching("[TargetCleanup] falha na limpeza").empty());
  EXPECT_EQ(registry.stops(), Strings{"42"});  // the stop request went out all the same
}

TEST(CleanupFailures, OnlyPassingDatabaseErrorsAreWarnings) {
  test::LogCapture logs;
  // The error text decides the level: a locked database passes by itself, a missing table does
  // not.
  log_cleanup_failure("pause_monitoring", "42", "Erro ao atualizar: database is locked");
  log_cleanup_failure("pause_monitoring", "42", "Erro ao atualizar: no such table: monitorings");
  EXPECT_EQ(logs->matching("[TargetCleanup] falha transitória na limpeza").size(), 1u);
  const auto error = logs->matching("[TargetCleanup] falha na limpeza");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, telemetry::Level::Error);
}

TEST(SendStopWatching, TextsInOrder) {
  // The checks come in this order, each with its own text: no registry in the cell, a registry
  // without a channel, a channel that is closed.
  actors::RegistryCell empty;
  EXPECT_EQ(actors::send_stop_watching("1", empty).error(),
            "Actor system não inicializado. Chame init_actor_system() primeiro.");
  actors::RegistryCell no_channel;
  no_channel.set(std::make_shared<actors::ActorRegistry>());
  EXPECT_EQ(actors::send_stop_watching("1", no_channel).error(),
            "DiscoveryActor channel não disponível");
  TestRegistry closed;
  closed.discovery->close();
  EXPECT_EQ(actors::send_stop_watching("1", closed.cell).error(),
            "Erro ao enviar StopWatching: channel closed");
  TestRegistry open;
  EXPECT_TRUE(actors::send_stop_watching("9", open.cell).has_value());
  EXPECT_EQ(open.stops(), Strings{"9"});
}

TEST_F(CleanupTest, SyncErrorsPickAtMostOneReaction) {
  struct Case {
    std::string error;
    std::string uploads_error;  // of u1 afterwards; "" when untouched
  };
  // The two markers are looked for inside the text, and AccessDenied matches in any letter case. A
  // text holding both takes the vanished-target reaction alone. "access denied" with a space
  // matches neither, and like the timeout it leaves the uploads untouched.
  const std::vector<Case> cases = {
      {"TargetNotFound", "Album/Evento não encontrado na API: Target ID 42"},
      {"HTTP 403 Forbidden | AccessDenied",
       "Acesso negado pela API: " + std::string(kAccessDeniedReason)},
      {"accessDENIED", "Acesso negado pela API: " + std::string(kAccessDeniedReason)},
      {"TargetNotFound e AccessDenied", "Album/Evento não encontrado na API: Target ID 42"},
      {"access denied", ""},
      {"timed out: Operation timed out after 1000 milliseconds", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TearDown();
    SetUp();
    actors::monitoring::handle_sync_error("42", c.error, registry_.cell);
    EXPECT_EQ(column("SELECT COALESCE(error, '') FROM uploads WHERE id = 'u1'"),
              Strings{c.uploads_error});
    // registry_ lives through all the cases, but stops() empties the channel, so each count covers
    // one case only.
    EXPECT_EQ(registry_.stops().size(), c.uploads_error.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tovrel::modules::targets::cleanup
