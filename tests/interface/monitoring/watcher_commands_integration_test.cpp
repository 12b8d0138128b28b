// The watcher commands: against a discovery channel of the test's own, before any actor system,
// and the whole road (start, list, stop) through the program's command table with the real
// actor system, inotify and the fake web service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>

#include "actors/registry.hpp"
#include "http/retry.hpp"
#include "interface/ipc/commands.hpp"
#include "interface/monitoring/commands_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using actors::monitoring::DiscoveryMessage;
using nlohmann::json;

// Both commands report this same text without an actor system: the list in a log line, the stop in
// its error.
constexpr std::string_view kNotStarted =
    "Actor system não inicializado. Chame init_actor_system() primeiro.";

// Takes the place of the discovery actor: the commands send into a channel that nobody else reads,
// so a test sees each message exactly as it was sent and decides when the actor has ended.
class WatcherCommandsTest : public test::MonitoringCommandsTest {
 protected:
  // A registry whose discovery actor is a channel the test reads.
  void publish_discovery() {
    // Only the discovery channel is filled in, which is all that stopping needs. The registry
    // shares the channel with the fixture, so closing it in a test is seen by the command too.
    actors::ActorRegistry r;
    r.discovery = discovery;
    ASSERT_TRUE(registry.set(std::make_shared<const actors::ActorRegistry>(std::move(r))));
  }
  // Takes one message off the channel, so call it once after each stop or the next check reads an
  // older message. Nothing within five seconds, a closed channel and a message of another kind all
  // give nullopt.
  std::optional<std::string> stopped_target() {
    auto message = discovery->recv_for(5s);
    if (!message) return std::nullopt;
    const auto* stop = std::get_if<actors::monitoring::StopWatching>(&*message);
    return stop ? std::optional<std::string>(stop->target_id) : std::nullopt;
  }
  std::int64_t stop_entries(const std::string& target_id) {
    return scalar<std::int64_t>(
        "SELECT COUNT(*) FROM logs WHERE event_type = 'monitoring.stopped' AND "
        "message = 'Monitoramento parado' AND target_id = ?1",
        {target_id});
  }

  actors::Sender<DiscoveryMessage> discovery = runtime::Channel<DiscoveryMessage>::create();
};

// The answer does not depend on any row or watcher: each id, even an empty one, is echoed into the
// same inactive record. The text is compared so that the key order is held as well.
TEST_F(WatcherCommandsTest, StatusIsAFixedRecord) {
  for (const char* id : {"42", "unknown", ""}) {
    EXPECT_EQ(call("get_monitor_status", {{"targetId", id}}).text,
              std::string(R"({"target_id":")") + id +
                  R"(","folder_path":"","recursive":true,"active":false,"total_events":0,)"
                  R"("last_event_at":null})");
  }
}

// The two commands treat the missing actor system differently: the list answers an empty array and
// logs the error, while the stop fails.
TEST_F(WatcherCommandsTest, WithoutAnActorSystem) {
  test::LogCapture logs;
  EXPECT_EQ(ok("get_active_monitors"), json::array());
  EXPECT_EQ(logs->matching(std::string("Erro ao buscar monitores do Actor Registry: ") +
                           std::string(kNotStarted))
                .size(),
            1u);
  // The target exists, so the zero entries below come from the failed stop and not from an entry
  // that could not be stored.
  target("A");
  EXPECT_EQ(failed("stop_monitor", {{"targetId", "A"}}),
            json({{"Internal", "Erro ao parar watcher: " + std::string(kNotStarted)}}));
  EXPECT_EQ(stop_entries("A"), 0);
}

TEST_F(WatcherCommandsTest, StopSendsTheStopAndLogsIt) {
  publish_discovery();
  target("A", "Formatura", "evento");
  test::LogCapture logs;
  // Stopping twice is no error: the command does not remember the first stop, and both send a
  // message and add an entry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ok("stop_monitor", {{"targetId", "A"}}), nullptr);
    EXPECT_EQ(stopped_target(), "A");
  }
  EXPECT_EQ(stop_entries("A"), 2);
  // The command is given only the id, so the name and type in the details show that it looked them
  // up in the targets row.
  const auto details = scalar<std::string>("SELECT details FROM logs LIMIT 1");
  EXPECT_NE(details.find(R"("target_name":"Formatura")"), std::string::npos) << details;
  EXPECT_NE(details.find(R"("target_type":"evento")"), std::string::npos) << details;
  EXPECT_EQ(logs->matching("WatcherActor: StopWatching enviado").size(), 2u);

  // Without a targets row the entry cannot be stored (its target must exist): a warning only.
  EXPECT_EQ(ok("stop_monitor", {{"targetId", "gone"}}), nullptr);
  EXPECT_EQ(stopped_target(), "gone");
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM logs"), 2);
  EXPECT_EQ(logs->matching("Erro ao logar parada de monitoramento: ").size(), 1u);

  // Before sign-in the stop still goes out.
  db.reset();
  // The log entry fails again, which brings the warnings to two, but it decides neither the
  // message nor the answer.
  EXPECT_EQ(ok("stop_monitor", {{"targetId", "A"}}), nullptr);
  EXPECT_EQ(stopped_target(), "A");
  EXPECT_EQ(logs->matching("Erro ao logar parada de monitoramento: ").size(), 2u);

  // An actor that has ended.
  discovery->close();
  const auto closed = failed("stop_monitor", {{"targetId", "A"}});
  EXPECT_EQ(closed, json({{"Internal",
                           "Erro ao parar watcher: Erro ao enviar StopWatching: "
                           "channel closed"}}));
}

TEST_F(WatcherCommandsTest, StartArgumentsAreReadBeforeAnythingRuns) {
  // Has every required argument except includeSubdirs. The folder must not exist, since the last
  // check relies on the start being refused for it.
  const json base = {
      {"targetId", "A"}, {"targetType", "album"}, {"targetName", "A"}, {"folderPath", "/nowhere"}};
  EXPECT_EQ(failed("start_monitor", base),
            "invalid args `includeSubdirs` for command `start_monitor`: command start_monitor "
            "missing required key includeSubdirs");
  json with = base;
  with["includeSubdirs"] = false;
  with["verifyInServer"] = "yes";
  EXPECT_TRUE(failed("start_monitor", with)
                  .get<std::string>()
                  .starts_with("invalid args `verifyInServer` for command `start_monitor`: "));
  // Neither of the two bad calls reached the handler: arguments are read before it starts.
  EXPECT_EQ(ipc.handler_starts("start_monitor"), 0u);
  // A null counts as an absent optional argument, so this call gets through to the handler and
  // fails on the folder instead.
  with["verifyInServer"] = nullptr;
  EXPECT_EQ(failed("start_monitor", with), json({{"Internal", "Pasta não existe: /nowhere"}}));
}

// The program's own rows and actor system, which start once per process (CTest runs each case
// in a process of its own).
class WatcherRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A second case in the same process would find the registry already set and could not start a
    // system with its own database and folder.
    if (actors::ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    // The id comes from the fake service, so the start below can open a collection for a target
    // the service knows.
    album = (*fake)->add_target({.title = "Casamento"}).id;
    token.emplace((*fake)->token());
    folder = fs::canonical(test::fresh_dir("folder"));
    // The one photo the scan is expected to find.
    std::ofstream(folder / "IMG_0001.jpg") << std::string(4096, 'x');
    auto opened = test::UserDb::open("db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));

    // The scan queues the photo at once (nothing here waits for uploads).
    actors::ActorSystemSettings settings;
    settings.discovery.settle_window = 0ms;
    // The actors get the same app handle as the command harness, so events from both end up in one
    // recording.
    auto started = actors::init_actor_system(app, std::move(settings));
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // Gives -1 when the query fails, a value no expectation here accepts, so a failure never passes
  // for an empty table.
  std::int64_t count(const std::string& sql) {
    auto n = db->conn()->query_scalar<std::int64_t>(sql, {});
    return n ? *n : -1;
  }

  // Declared first so that it is destroyed last, after the token, the database and the harness
  // that were used with it.
  std::optional<test::FakeApi> fake{std::in_place};
  // The wait returns true at once, so a retried request does not slow the test down.
  http::ScopedRetryDeps no_retry_waits{
      http::RetryDeps{[](std::stop_token, std::chrono::milliseconds) { return true; },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
  std::optional<test::ScopedToken> token;
  std::optional<test::UserDb> db;
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  // Uses the app handle in its initializer, so it has to stay declared after it.
  test::IpcHarness ipc{ipc::build_command_table(), app};
  std::string album;
  fs::path folder;
};

TEST_F(WatcherRoadTest, StartListAndStopAMonitoring) {
  const auto started = ipc.call_on_pool("start_monitor",
                                        {{"targetId", album},
                                         {"targetType", "album"},
                                         {"targetName", "Casamento"},
                                         {"folderPath", folder.string()},
                                         {"includeSubdirs", false}},
                                        120s);
  // An empty result means no answer came within the two minutes; a command that answered with an
  // error is caught by the next line.
  ASSERT_TRUE(started.has_value()) << "no answer";
  ASSERT_TRUE(started->ok) << started->text;
  EXPECT_EQ(started->value, album);
  // The collection was started on the service and kept with the target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM targets WHERE collection_id IS NOT NULL"), 1);
  EXPECT_EQ(app->events_named("sync-complete").back().payload, album);

  const auto active = ipc.call_on_pool("get_active_monitors");
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->value, json::array({album}));
  // The folder's photo was found by the scan.
  EXPECT_TRUE(
      test::eventually([&] { return count("SELECT COUNT(*) FROM monitoring_files") == 1; }, 30s));

  const auto stopped = ipc.call_on_pool("stop_monitor", {{"targetId", album}});
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->ok) << stopped->text;
  EXPECT_EQ(stopped->value, nullptr);
  // The stop answers once its message is sent, not once the watcher is gone, so the list has to be
  // asked until it is empty. A call without an answer counts as not yet.
  EXPECT_TRUE(test::eventually(
      [&] {
        const auto now = ipc.call_on_pool("get_active_monitors");
        return now && now->value == json::array();
      },
      30s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM logs WHERE event_type = 'monitoring.stopped' AND "
                  "message = 'Monitoramento parado'"),
            1);
  // Only the watcher went: the monitoring keeps its row and status.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM monitorings WHERE status = 'active' AND deleted_at IS NULL"), 1);
}

}  // namespace
}  // namespace tovrel::interface::monitoring
