// The second-launch hand-over over the abstract socket: a real later process whose lock call
// fails hands its arguments to this process, which brings "main" forward and passes the
// upload paths to the interface.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "main/instance_lock.hpp"
#include "main/program.hpp"
#include "main/setup.hpp"
#include "main/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Window = platform::RecordingAppHandle::WindowState;

// What the running instance heard.
struct Heard {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<LaunchMessage> launches;

  SecondLaunchHandler handler(std::shared_ptr<platform::RecordingAppHandle> app) {
    return [this, app](const LaunchMessage& launch) {
      handle_second_launch(*app, launch, program_upload_files);
      std::lock_guard lock(mutex);
      launches.push_back(launch);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return launches.size() >= n; });
  }
};

TEST(SecondLaunch, LaterProcessHandsItsArgumentsOver) {
  // Deep enough that a path-named socket would not fit in sun_path.
  auto home = test::fresh_dir("home");
  for (int i = 0; i < 4; ++i) home /= "a-rather-long-folder-name-for-the-socket";
  fs::create_directories(home);
  const auto data = home / "com.tovrel.desktop-uploader";
  ASSERT_GT(data.string().size(), sizeof(sockaddr_un::sun_path));

  auto app = std::make_shared<platform::RecordingAppHandle>();
  Heard heard;
  auto listener = SingleInstanceListener::listen(instance_socket_name(data), heard.handler(app));
  ASSERT_TRUE(listener.has_value()) << listener.error();

  struct Case {
    std::vector<std::string> args;
    std::optional<nlohmann::ordered_json> event;
  };
  const std::vector<Case> cases = {
      {{"--upload", "/fotos/b.jpg", "/fotos/a b.jpg"},
       nlohmann::ordered_json::array({"/fotos/b.jpg", "/fotos/a b.jpg"})},
      {{}, std::nullopt},
      {{"--upload"}, std::nullopt},
      {{"/fotos/x.jpg", "--upload", "/fotos/y.jpg"}, std::nullopt},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    app->clear();
    app->set_window("main", Window{.visible = false, .minimized = true, .focused = false});
    test::ChildProcess later(TOVREL_SECOND_LAUNCH_BIN, c.args,
                             {{"XDG_DATA_HOME", home.string()}, {"SENTRY_DSN", ""}},
                             home / "later.log");
    ASSERT_EQ(later.wait_exit(30s), 0) << later.output();
    EXPECT_NE(later.output().find("try_lock: Input/output error (os error 5)"), std::string::npos)
        << later.output();
    ASSERT_TRUE(heard.wait_for(++n));
    {
      std::lock_guard lock(heard.mutex);
      EXPECT_EQ(heard.launches.back().argv.size(), c.args.size() + 1);
      EXPECT_EQ(heard.launches.back().cwd, fs::current_path().string());
    }
    EXPECT_EQ(app->calls(),
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_EQ(app->window("main"), (Window{.visible = true, .minimized = false, .focused = true}));
    const auto events = app->events_named(kCliArgsEvent);
    if (c.event) {
      ASSERT_EQ(events.size(), 1U);
      EXPECT_EQ(events[0].payload, *c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// A launch that meets the running instance's lock offers its launch first: the window comes
// forward and the files reach the interface. With nothing listening it just ends.
TEST(SecondLaunch, ALaunchThatMeetsTheHeldLockHandsItsArgumentsOver) {
  const auto home = test::fresh_dir("home");
  const auto data = home / "com.tovrel.desktop-uploader";
  auto held = acquire_instance_lock(
      {.data_dir = [&]() -> std::expected<fs::path, std::string> { return data; }, .flock = {}});
  ASSERT_EQ(held.state, InstanceLock::State::Acquired);
  const std::map<std::string, std::string> env = {
      {"XDG_DATA_HOME", home.string()}, {"SENTRY_DSN", ""}, {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}};

  {
    test::ChildProcess alone(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/a.jpg"}, env, home / "alone.log");
    ASSERT_EQ(alone.wait_exit(30s), 0) << alone.output();
  }

  auto app = std::make_shared<platform::RecordingAppHandle>();
  app->set_window("main", Window{.visible = false, .minimized = false, .focused = false});
  Heard heard;
  auto listener = SingleInstanceListener::listen(instance_socket_name(data), heard.handler(app));
  ASSERT_TRUE(listener.has_value()) << listener.error();
  test::ChildProcess later(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/b.jpg"}, env, home / "later.log");
  ASSERT_EQ(later.wait_exit(30s), 0) << later.output();
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_EQ(app->window("main"), (Window{.visible = true, .minimized = false, .focused = true}));
  const auto events = app->events_named(kCliArgsEvent);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].payload, nlohmann::ordered_json::array({"/fotos/b.jpg"}));
}

// Without a window nothing is brought forward; a failed emission is a warning.
TEST(SecondLaunch, NoWindowAndAFailedEmission) {
  platform::RecordingAppHandle app;
  app.set_window("main", std::nullopt);
  app.set_emit_failure("webview gone");
  test::LogCapture logs;
  handle_second_launch(app, {{"/bin/tovrel", "--upload", "/a.jpg"}, "/"}, program_upload_files);
  EXPECT_TRUE(app.calls().empty());
  EXPECT_EQ(app.emit_attempts(), 1U);
  EXPECT_EQ(logs->matching("[SingleInstance] falha ao emitir cli-args-received").size(), 1U);
  EXPECT_EQ(logs->matching("[SingleInstance] segunda instância bloqueada — focando janela existente").size(), 1U);
}

// Garbage and oversized messages reach no handler, and the listener goes on serving.
TEST(SecondLaunch, ListenerIgnoresWhatIsNotALaunch) {
  const auto dir = test::fresh_dir("data");
  const auto name = instance_socket_name(dir);
  Heard heard;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto listener = SingleInstanceListener::listen(name, heard.handler(app));
  ASSERT_TRUE(listener.has_value());
  EXPECT_FALSE(SingleInstanceListener::listen(name, {}).has_value()) << "one listener per name";

  const auto send_raw = [&](const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
  };
  send_raw("not json");
  send_raw(R"({"argv": ["a"], "argv": ["b"], "cwd": "/"})");
  send_raw(R"({"argv": "a", "cwd": "/"})");
  send_raw(std::string(5 << 20, '['));
  EXPECT_TRUE(hand_over_launch(name, {{"/bin/tovrel", "--upload", "/x.jpg"}, "/home"}));
  ASSERT_TRUE(heard.wait_for(1));
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.launches.size(), 1U);
  EXPECT_EQ(heard.launches[0], (LaunchMessage{{"/bin/tovrel", "--upload", "/x.jpg"}, "/home"}));
  EXPECT_FALSE(hand_over_launch(instance_socket_name(dir / "other"), {{"x"}, "/"}))
      << "no instance listens there";
}

}  // namespace
}  // namespace tovrel::main
