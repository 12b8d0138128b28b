#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "database/repositories/repo_test.hpp"
#include "interface/monitoring/watcher.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace fs = std::filesystem;
using actors::monitoring::ActiveMonitors;
using actors::monitoring::DiscoveryMessage;
using actors::monitoring::MonitoringCoordinator;
using actors::monitoring::SyncMessage;

// Sync and discovery actors that answer every request at once with success.
struct AnsweringActors {
  // The body runs after all members are initialised, so both channels exist before a thread reads
  // from them.
  AnsweringActors() {
    sync_thread = std::thread([this] {
      // The loop ends when the channel is closed, which is how the destructor stops the thread.
      // Messages of other kinds are taken and dropped.
      while (auto m = sync->recv()) {
        if (auto* s = std::get_if<actors::monitoring::StartSync>(&*m)) {
          (void)s->reply->send({.target_id = s->target_id, .success = true});
        }
      }
    });
    discovery_thread = std::thread([this] {
      while (auto m = discovery->recv()) {
        if (auto* s = std::get_if<actors::monitoring::StartScan>(&*m)) {
          (void)s->reply->send({.target_id = s->target_id, .success = true});
        }
        // A request to watch may come without a reply channel, so that is checked before
        // answering.
        if (auto* w = std::get_if<actors::monitoring::StartWatching>(&*m); w && w->reply) {
          (void)w->reply->send({.target_id = w->target_id, .success = true});
        }
      }
    });
  }
  ~AnsweringActors() {
    // Both channels must be closed before the joins; otherwise the threads would wait in recv and
    // the joins would never return.
    sync->close();
    discovery->close();
    sync_thread.join();
    discovery_thread.join();
  }
  actors::Sender<SyncMessage> sync = runtime::Channel<SyncMessage>::create();
  actors::Sender<DiscoveryMessage> discovery = runtime::Channel<DiscoveryMessage>::create();
  std::thread sync_thread, discovery_thread;
};

class StartMonitorTest : public test::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Canonical, so the paths the tests expect hold no symlinks of their own; the only one is the
    // link made below.
    root = fs::canonical(test::fresh_dir("folders"));
    // photos2 begins with the same letters as photos but lies beside it, which a plain comparison
    // of text would get wrong. The link is a second path to photos.
    fs::create_directories(root / "photos" / "day1");
    fs::create_directories(root / "photos2");
    fs::create_symlink(root / "photos", root / "link");
    exec(
        "INSERT INTO targets (id, type, name) VALUES ('A', 'album', 'Álbum A'), "
        "('B', 'album', 'Álbum B')");
  }

  // Writes the row directly, without the overlap check of a start, so a test can set up any state
  // it needs.
  void add_monitoring(const std::string& target, const fs::path& path, bool subdirs,
                      const std::string& status = "active") {
    exec(
        "INSERT INTO monitorings (target_id, root_path, status, include_subdirs) "
        "VALUES (?1, ?2, ?3, ?4)",
        {target, path.string(), status, subdirs});
  }

  // Gives the conflict as "id|name", or nullopt when there is none. A failed lookup also gives
  // nullopt, but has already failed the test.
  std::optional<std::string> overlap(const std::string& target, const fs::path& path,
                                     bool subdirs) {
    auto conn = db->conn();
    auto found = find_overlapping_active_monitoring(conn.get(), target, path.string(), subdirs);
    EXPECT_TRUE(found.has_value()) << found.error();
    if (!found || !*found) return std::nullopt;
    return (*found)->target_id + "|" + (*found)->target_name;
  }

  // Each call replaces the coordinator member. The functions hold a pointer to the fixture, so
  // they must not outlive it, and collection_error is read when the start runs, not when deps() is
  // called.
  StartMonitorDeps deps() {
    coordinator = std::make_shared<MonitoringCoordinator>(app, actors.sync, actors.discovery);
    return {.ensure_collection_id = [this](const std::string&, const std::string&)
                -> std::expected<std::string, std::string> {
              if (collection_error) return std::unexpected(*collection_error);
              return std::string("c1");
            },
            .handle_target_not_found =
                [this](const std::string& id, const std::string& reason) {
                  cleanups.push_back(id + "|" + reason);
                },
            .active_monitors = [] { return std::expected<ActiveMonitors, std::string>(); },
            .coordinator =
                [this] {
                  // The spawn function below runs its task on the spot, so the work handed to it
                  // is finished when start_monitor returns and the tests can check events without
                  // waiting.
                  return std::expected<std::shared_ptr<MonitoringCoordinator>, std::string>(
                      coordinator);
                },
            .spawn = [](std::function<void()> task) { task(); }};
  }

  StartMonitorArgs args(const std::string& target, const fs::path& path, bool subdirs = false) {
    return {.target_id = target,
            .target_type = "album",
            .target_name = "Álbum " + target,
            .folder_path = path.string(),
            .include_subdirs = subdirs};
  }

  fs::path root;
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  AnsweringActors actors;
  std::shared_ptr<MonitoringCoordinator> coordinator;
  // When set, asking for a collection fails with this text.
  std::optional<std::string> collection_error;
  // One "id|reason" for each time the start reported its target as gone.
  std::vector<std::string> cleanups;
};

TEST_F(StartMonitorTest, OverlapWithActiveMonitorings) {
  add_monitoring("A", root / "photos", true);
  // Paused, so it blocks nothing. It is B's own folder with the other subfolder setting, which
  // would be a conflict if the row were active.
  add_monitoring("B", root / "photos2", false, "paused");
  // A watches photos with its subfolders, so B is refused for that folder, for one inside it, for
  // the one above it and for the link to it. A itself is refused only when it asks for the same
  // folder with another subfolder setting: photos without subfolders conflicts, while the link
  // with subfolders is the same monitoring again and passes. Neither target conflicts over
  // photos2.
  const struct {
    std::string target;
    fs::path path;
    bool subdirs;
    std::optional<std::string> conflict;
  } cases[] = {
      {"B", root / "photos", true, "A|Álbum A"},
      {"B", root / "photos" / "day1", true, "A|Álbum A"},
      {"B", root, true, "A|Álbum A"},
      {"B", root / "photos2", true, std::nullopt},
      {"B", root / "link", true, "A|Álbum A"},
      {"A", root / "photos", false, "A|Álbum A"},
      {"A", root / "link", true, std::nullopt},
      {"A", root / "photos2", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlap(c.target, c.path, c.subdirs), c.conflict) << c.target << " " << c.path;
  }
  // A target without a name is reported by its id instead.
  exec("UPDATE targets SET name = '' WHERE id = 'A'");
  EXPECT_EQ(overlap("B", root / "photos", true), "A|A");
}

TEST_F(StartMonitorTest, TheRowWriteKeepsTheBookmarkOnlyForTheSameRootAndKeepsTheStatus) {
  add_monitoring("A", root / "photos", true, "paused");
  // Marks the row as removed too, to show that writing it again does not bring it back.
  exec(
      "UPDATE monitorings SET access_bookmark_base64 = 'bm', access_bookmark_stale = 1, "
      "deleted_at = '2020-01-01 00:00:00'");
  // Same root: the bookmark and its stale mark stay, and only the subfolder setting changes from 1
  // to 0.
  auto same = get_or_create_monitoring("A", (root / "photos").string(), false);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(scalar<std::string>("SELECT access_bookmark_base64 FROM monitorings"), "bm");
  EXPECT_EQ(scalar<std::int64_t>("SELECT access_bookmark_stale FROM monitorings"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT include_subdirs FROM monitorings"), 0);

  // A new root reuses the row and its id, but the bookmark belonged to the old folder, so it is
  // cleared together with the stale mark.
  EXPECT_EQ(get_or_create_monitoring("A", (root / "photos2").string(), true), same);
  EXPECT_EQ(scalar<std::optional<std::string>>("SELECT access_bookmark_base64 FROM monitorings"),
            std::nullopt);
  EXPECT_EQ(scalar<std::int64_t>("SELECT access_bookmark_stale FROM monitorings"), 0);
  // Joins both columns into one value. In SQL a NULL on either side makes the whole result NULL,
  // so a cleared deleted_at would be noticed as well.
  EXPECT_EQ(scalar<std::string>("SELECT status || deleted_at FROM monitorings"),
            "paused2020-01-01 00:00:00");

  // This folder was never created: writing the row does not look at the disk. A target without a
  // row gets a new one, active from the start.
  auto fresh = get_or_create_monitoring("B", (root / "other").string(), false);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, *same);
  EXPECT_EQ(scalar<std::string>("SELECT status FROM monitorings WHERE target_id = 'B'"), "active");
}

TEST_F(StartMonitorTest, AStartRunsThePhasesAndAnswersTheTargetId) {
  test::LogCapture logs;
  auto started = start_monitor(app, args("A", root / "photos"), deps());
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(*started, "A");
  EXPECT_EQ(app->events_named("sync-progress")[0].payload, "Iniciando monitoramento...");
  EXPECT_EQ(app->events_named("sync-complete")[0].payload, "A");
  EXPECT_EQ(app->events_named("monitoring-progress").size(), 4u);
  EXPECT_EQ(
      scalar<std::int64_t>("SELECT count(*) FROM logs WHERE event_type = 'monitoring.started'"), 1);
  EXPECT_EQ(logs->matching("[Interface] start_monitor concluído").size(), 1u);
}

// Without an injected collection function the start uses the program's own: the service
// starts the target's collection and its id is stored.
TEST_F(StartMonitorTest, WithoutAnInjectedCollectionTheServiceStartsOne) {
  test::FakeApi fake;
  test::ScopedToken token{fake->token()};
  const auto target = fake->add_target({.title = "Casamento"});
  // The row carries the service's id, since that id is what the collection is requested for and
  // stored under.
  exec("INSERT INTO targets (id, type, name) VALUES (?1, 'album', 'Casamento')", {target.id});
  auto with_program_collection = deps();
  // An empty function selects the program's own; the other functions stay those of the fixture.
  with_program_collection.ensure_collection_id = {};
  auto started = start_monitor(app, args(target.id, root / "photos"), with_program_collection);
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(fake->requests_matching("POST /api/up/init").size(), 1u);
  EXPECT_EQ(scalar<std::string>("SELECT collection_id FROM targets WHERE id = ?1", {target.id}),
            fake->target(target.id)->collection_id);
}

TEST_F(StartMonitorTest, BadFoldersAreRefusedWithTheirTexts) {
  // Exists but is not a folder, which has an error text of its own.
  std::ofstream(root / "file.jpg") << "x";
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {root / "missing", "Pasta não existe: " + (root / "missing").string()},
      {root / "file.jpg", "Path não é um diretório: " + (root / "file.jpg").string()},
  };
  for (const auto& c : cases) {
    auto started = start_monitor(app, args("A", c.path), deps());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), shared::AppError::internal(c.error));
  }
  // Each of the two refusals also leaves an entry in the log.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM logs WHERE event_type = 'monitoring.error'"),
            2);
}

TEST_F(StartMonitorTest, AVanishedTargetEndsTheStartButANetworkErrorDoesNot) {
  // This exact text marks the target as gone. The start then reports it for clean-up and ends
  // before a monitoring row is written.
  collection_error = "TargetNotFound";
  auto gone = start_monitor(app, args("A", root / "photos"), deps());
  EXPECT_EQ(gone.error(), shared::AppError::internal("Target removido"));
  EXPECT_EQ(cleanups, std::vector<std::string>{"A|Target ID A removido durante start_monitor"});
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM monitorings"), 0);

  // A failure of the connection says nothing about the target, so the start goes on without a
  // collection.
  collection_error = "connection error: Could not connect";
  EXPECT_EQ(start_monitor(app, args("A", root / "photos"), deps()).value(), "A");
}

TEST_F(StartMonitorTest, AnOverlapIsAValidationError) {
  // B asks for a folder inside this one. The message must name the refused folder as well as the
  // target and root in its way, so the user can tell which monitoring to stop.
  add_monitoring("A", root / "photos", true);
  auto refused = start_monitor(app, args("B", root / "photos" / "day1"), deps());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), shared::AppError::Kind::Validation);
  EXPECT_EQ(refused.error().message(),
            "Monitoramento bloqueado: a pasta '" + (root / "photos" / "day1").string() +
                "' sobrepõe o monitoramento ativo 'Álbum A' (A) em '" + (root / "photos").string() +
                "'. Pare ou ajuste o monitoramento existente antes de criar outro.");
}

TEST_F(StartMonitorTest, TwoTargetsStartedOnOneFolderAtOnceGetOneMonitoring) {
  // Called once, before the threads: deps() assigns the coordinator member, and both starts have
  // to share that one coordinator.
  auto d = deps();
  auto a = std::async(std::launch::async,
                      [&] { return start_monitor(app, args("A", root / "photos"), d); });
  auto b = std::async(std::launch::async,
                      [&] { return start_monitor(app, args("B", root / "photos"), d); });
  const auto ra = a.get();
  const auto rb = b.get();
  // Exactly one start succeeds, whichever comes first. Were the overlap check and the row write
  // not one step, both could find the folder free and write a row.
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM monitorings"), 1);
}

TEST_F(StartMonitorTest, SubfoldersAreRegisteredAndAnnounced) {
  // One of the three subfolders is registered beforehand. The count of 3 at the end, not 4, shows
  // that it is not added a second time.
  exec("INSERT INTO target_folders (target_id, local_path, nome) VALUES ('A', 'day1', 'day1')");
  fs::create_directories(root / "photos" / "day2" / "x");
  discover_and_register_subfolders(app, "A", (root / "photos").string());
  const auto progress = app->events_named("sync-progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].payload, "3 subpastas locais descobertas");
  const auto listed = app->events_named("subfolders-discovered");
  ASSERT_EQ(listed.size(), 1u);
  // Paths are relative to the monitored folder and a parent comes before its children. The depth
  // counts the parts of the path: day2 is 1 and has no parent, day2/x is 2.
  EXPECT_EQ(listed[0].payload.dump(),
            R"([{"relative_path":"day1","name":"day1","parent_path":null,"depth":1},)"
            R"({"relative_path":"day2","name":"day2","parent_path":null,"depth":1},)"
            R"({"relative_path":"day2/x","name":"x","parent_path":"day2","depth":2}])");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM target_folders WHERE target_id = 'A'"), 3);
  EXPECT_EQ(app->events().back().event, "sync-complete");

  // Forgets the events so far, so the indexes below count from this run alone.
  app->clear();
  discover_and_register_subfolders(app, "B", (root / "photos2").string());
  // A folder without subfolders still announces an empty list.
  EXPECT_EQ(app->events_named("subfolders-discovered")[0].payload.dump(), "[]");
  EXPECT_EQ(app->events_named("sync-progress")[1].payload, "0 subpastas locais descobertas");

  app->clear();
  discover_and_register_subfolders(app, "B", (root / "gone").string());
  const auto events = app->events();
  // The failed run has no list event, but it still ends with sync-complete after the error, so a
  // listener waiting for the end is not left hanging.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "sync-error");
  EXPECT_TRUE(
      events[1].payload["message"].get<std::string>().starts_with("Erro ao descobrir subpastas: "));
  EXPECT_EQ(events[2].event, "sync-complete");
}

}  // namespace
}  // namespace tovrel::interface::monitoring
