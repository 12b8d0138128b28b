// The second-launch hand-over over its path socket: a real later process whose lock call fails
// (or meets this process's lock) hands its arguments to this process, which brings "main"
// forward and passes the upload paths to the interface. Nothing reaches another user.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "main/instance_lock.hpp"
#include "main/program.hpp"
#include "main/setup.hpp"
#include "main/single_instance.hpp"
#include "shared/time.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/program_bridge.hpp"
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

// A runtime folder short enough for a socket path (sun_path holds 107 bytes), under the work
// folder and emptied like the others.
fs::path short_runtime(std::string_view name) {
  const auto dir = test::work_root() / std::string(name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// Whether a socket in this runtime folder fits sun_path: a checkout deep enough that even the
// short folders do not skips the tests that need a hand-over instead of failing them.
bool socket_fits(const fs::path& runtime) {
  const auto name = runtime / "tovrel-uploader" / ("si-" + std::string(32, '0') + ".sock");
  return name.string().size() < sizeof(sockaddr_un::sun_path);
}

// Where the program of this data folder and runtime folder listens (the folder is made here).
fs::path socket_of(const fs::path& data, const fs::path& runtime) {
  auto path = instance_socket_path(data, runtime / "tovrel-uploader");
  EXPECT_TRUE(path.has_value()) << path.error() << " (the work folder is too deep for a socket)";
  return path.value_or(fs::path());
}

TEST(SecondLaunch, LaterProcessHandsItsArgumentsOver) {
  // However deep the data folder, the socket lives in the short runtime folder.
  auto home = test::fresh_dir("home");
  for (int i = 0; i < 4; ++i) home /= "a-rather-long-folder-name-for-the-socket";
  fs::create_directories(home);
  const auto data = home / "com.tovrel.desktop-uploader";
  ASSERT_GT(data.string().size(), sizeof(sockaddr_un::sun_path));
  const auto runtime = short_runtime("sl1");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;

  auto app = std::make_shared<platform::RecordingAppHandle>();
  Heard heard;
  auto listener =
      SingleInstanceListener::listen(socket_of(data, runtime), heard.handler(app), true);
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
                             {{"XDG_DATA_HOME", home.string()},
                              {"XDG_RUNTIME_DIR", runtime.string()},
                              {"SENTRY_DSN", ""}},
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
// forward and the files reach the interface. With nothing listening it names its files and fails.
TEST(SecondLaunch, ALaunchThatMeetsTheHeldLockHandsItsArgumentsOver) {
  const auto home = test::fresh_dir("home");
  const auto data = home / "com.tovrel.desktop-uploader";
  auto held = acquire_instance_lock(
      {.data_dir = [&]() -> std::expected<fs::path, std::string> { return data; }, .flock = {}});
  ASSERT_EQ(held.state, InstanceLock::State::Acquired);
  const auto runtime = short_runtime("sl2");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", runtime.string()},
                                                  {"SENTRY_DSN", ""},
                                                  {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}};

  {
    // Nothing takes its file: it says so and fails.
    test::ChildProcess alone(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/a.jpg"}, env,
                             home / "alone.log");
    ASSERT_EQ(alone.wait_exit(30s), 1) << alone.output();
    EXPECT_NE(alone.output().find("  /fotos/a.jpg\n"), std::string::npos) << alone.output();
  }

  auto app = std::make_shared<platform::RecordingAppHandle>();
  app->set_window("main", Window{.visible = false, .minimized = false, .focused = false});
  Heard heard;
  auto listener =
      SingleInstanceListener::listen(socket_of(data, runtime), heard.handler(app), true);
  ASSERT_TRUE(listener.has_value()) << listener.error();
  test::ChildProcess later(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/b.jpg"}, env,
                           home / "later.log");
  ASSERT_EQ(later.wait_exit(30s), 0) << later.output();
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_EQ(app->window("main"), (Window{.visible = true, .minimized = false, .focused = true}));
  const auto events = app->events_named(kCliArgsEvent);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].payload, nlohmann::ordered_json::array({"/fotos/b.jpg"}));
}

// The running instance notes its socket beside the lock: a later launch from an environment
// with no runtime folder, another one, or one another user swapped for a link still finds it.
// A launch that hands its files to nobody names them on standard error and ends with status 1.
TEST(SecondLaunch, ALaterLaunchFindsTheNotedSocketOrNamesTheFilesItKept) {
  const auto home = test::fresh_dir("home");
  const auto data = home / "com.tovrel.desktop-uploader";
  auto held = acquire_instance_lock(
      {.data_dir = [&]() -> std::expected<fs::path, std::string> { return data; }, .flock = {}});
  ASSERT_EQ(held.state, InstanceLock::State::Acquired);
  const auto runtime = short_runtime("sl7");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;
  const auto other_runtime = short_runtime("sl7b");
  // A runtime folder that is a link to somewhere else: never used.
  const auto swapped = short_runtime("sl7c");
  fs::create_directories(other_runtime / "elsewhere");
  fs::create_directory_symlink(other_runtime / "elsewhere", swapped / "tovrel-uploader");

  auto app = std::make_shared<platform::RecordingAppHandle>();
  Heard heard;
  const auto socket = socket_of(data, runtime);
  auto listener = SingleInstanceListener::listen(socket, heard.handler(app), true);
  ASSERT_TRUE(listener.has_value()) << listener.error();

  struct Case {
    const char* name;
    std::string runtime;  // "" : none
    bool noted;           // the running instance's note is there
    std::vector<std::string> args;
    int status;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"the same runtime folder", runtime.string(), false, {"--upload", "/f/a.jpg"}, 0, true},
      {"no runtime folder, the note", "", true, {"--upload", "/f/b.jpg"}, 0, true},
      {"another runtime folder, the note",
       other_runtime.string(),
       true,
       {"--upload", "/f/c.jpg"},
       0,
       true},
      {"a swapped runtime folder, the note",
       swapped.string(),
       true,
       {"--upload", "/f/d.jpg"},
       0,
       true},
      {"no runtime folder, no note", "", false, {"--upload", "/f/e.jpg", "/f/f g.jpg"}, 1, false},
      {"a swapped runtime folder, no note",
       swapped.string(),
       false,
       {"--upload", "/f/h.jpg"},
       1,
       false},
      {"no runtime folder, no note, no files", "", false, {}, 0, false},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(data / std::string(kInstanceSocketNote), ec);
    if (c.noted) {
      ASSERT_TRUE(write_socket_note(data, socket).has_value());
    }
    test::ChildProcess later(TOVREL_SECOND_LAUNCH_BIN, c.args,
                             {{"XDG_DATA_HOME", home.string()},
                              {"XDG_RUNTIME_DIR", c.runtime},
                              {"SENTRY_DSN", ""},
                              {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}},
                             home / "later.log");
    ASSERT_EQ(later.wait_exit(30s), c.status) << later.output();
    if (c.delivered) {
      ASSERT_TRUE(heard.wait_for(++delivered));
      std::lock_guard lock(heard.mutex);
      EXPECT_EQ(heard.launches.back().argv.size(), c.args.size() + 1);
    }
    const bool named = later.output().find("arquivos não entregues") != std::string::npos;
    EXPECT_EQ(named, c.status == 1) << later.output();
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      EXPECT_EQ(later.output().find("  " + c.args[i] + "\n") != std::string::npos, c.status == 1)
          << c.args[i] << "\n"
          << later.output();
    }
  }
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.launches.size(), 4u);
}

// The note holds one absolute path that fits a socket address; anything else is no note.
TEST(SecondLaunch, TheSocketNoteIsReadOnlyAsWritten) {
  const auto data = test::fresh_dir("note");
  EXPECT_EQ(read_socket_note(data), std::nullopt);
  ASSERT_TRUE(write_socket_note(data, "/run/user/1000/tovrel-uploader/si-x.sock").has_value());
  EXPECT_EQ(read_socket_note(data), fs::path("/run/user/1000/tovrel-uploader/si-x.sock"));
  const auto note = data / std::string(kInstanceSocketNote);
  for (const std::string& text : std::vector<std::string>{
           "relative/si.sock\n", "/no/line/end", "\n", "/" + std::string(200, 'a') + "\n"}) {
    SCOPED_TRACE(text);
    std::ofstream(note, std::ios::trunc) << text;
    EXPECT_EQ(read_socket_note(data), std::nullopt);
  }
  // A link in its place is not followed.
  fs::remove(note);
  std::ofstream(data / "elsewhere") << "/run/user/1000/x.sock\n";
  fs::create_symlink(data / "elsewhere", note);
  EXPECT_EQ(read_socket_note(data), std::nullopt);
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
  EXPECT_EQ(
      logs->matching("[SingleInstance] segunda instância bloqueada — focando janela existente")
          .size(),
      1U);
}

// Garbage and oversized messages reach no handler, and the listener goes on serving.
TEST(SecondLaunch, ListenerIgnoresWhatIsNotALaunch) {
  const auto dir = test::fresh_dir("data");
  const auto runtime = short_runtime("sl3");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;
  const auto name = socket_of(dir, runtime);
  Heard heard;
  auto app = std::make_shared<platform::RecordingAppHandle>();
  auto listener = SingleInstanceListener::listen(name, heard.handler(app), false);
  ASSERT_TRUE(listener.has_value());
  EXPECT_FALSE(SingleInstanceListener::listen(name, {}, false).has_value())
      << "one listener per name";

  const auto send_raw = [&](const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.c_str(), name.string().size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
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
  EXPECT_EQ(hand_over_launch(name, {{"/bin/tovrel", "--upload", "/x.jpg"}, "/home"}),
            HandOver::Delivered);
  ASSERT_TRUE(heard.wait_for(1));
  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.launches.size(), 1U);
  EXPECT_EQ(heard.launches[0], (LaunchMessage{{"/bin/tovrel", "--upload", "/x.jpg"}, "/home"}));
  EXPECT_EQ(
      hand_over_launch(name.parent_path() / instance_socket_file_name(dir / "other"), {{"x"}, "/"}),
      HandOver::NoListener)
      << "no instance listens there";
}

// A later launch run in another folder names its files relative to that folder; a name that
// is not UTF-8 is refused on its standard error and counted for the page, the others go on.
TEST(SecondLaunch, RelativePathsAreTakenInTheLaunchingFolder) {
  const auto home = test::fresh_dir("home");
  const auto data = home / "com.tovrel.desktop-uploader";
  const auto elsewhere = test::fresh_dir("sessao de fotos");
  const auto runtime = short_runtime("sl4");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;
  auto held = acquire_instance_lock(
      {.data_dir = [&]() -> std::expected<fs::path, std::string> { return data; }, .flock = {}});
  ASSERT_EQ(held.state, InstanceLock::State::Acquired);
  auto app = std::make_shared<platform::RecordingAppHandle>();
  app->set_window("main", Window{.visible = true, .minimized = false, .focused = true});
  Heard heard;
  auto listener =
      SingleInstanceListener::listen(socket_of(data, runtime), heard.handler(app), true);
  ASSERT_TRUE(listener.has_value()) << listener.error();

  test::ChildProcess later(
      "/bin/sh",
      {"-c",
       R"sh(cd "$0" && exec "$1" --upload photo.jpg sub/b.jpg "$(printf 'm\377.jpg')" /abs/c.jpg)sh",
       elsewhere.string(), TOVREL_SECOND_LAUNCH_BIN},
      {{"XDG_DATA_HOME", home.string()},
       {"XDG_RUNTIME_DIR", runtime.string()},
       {"SENTRY_DSN", ""},
       {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}},
      home / "later.log");
  ASSERT_EQ(later.wait_exit(30s), 0) << later.output();
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_NE(later.output().find("Argumento inválido (não é UTF-8): m\\xff.jpg\n"),
            std::string::npos)
      << later.output();
  const auto files = app->events_named(kCliArgsEvent);
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].payload,
            nlohmann::ordered_json::array({(elsewhere / "photo.jpg").string(),
                                           (elsewhere / "sub/b.jpg").string(), "/abs/c.jpg"}));
  const auto refused = app->events_named(kCliArgsRefusedEvent);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].payload, (nlohmann::ordered_json{{"count", 1}}));
}

// Where no folder can hold the socket's path, there is no hand-over: one warning, and a launch
// that met the lock names the files it could not hand over.
TEST(SecondLaunch, ASocketPathTooLongMeansNoHandOverAndOneWarning) {
  auto home = test::fresh_dir("home");
  for (int i = 0; i < 3; ++i) home /= "a-rather-long-folder-name-for-the-socket";
  const auto data = home / "com.tovrel.desktop-uploader";
  fs::create_directories(data);
  auto held = acquire_instance_lock(
      {.data_dir = [&]() -> std::expected<fs::path, std::string> { return data; }, .flock = {}});
  ASSERT_EQ(held.state, InstanceLock::State::Acquired);
  test::ChildProcess later(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/a.jpg"},
                           {{"XDG_DATA_HOME", home.string()},
                            {"XDG_RUNTIME_DIR", ""},
                            {"SENTRY_DSN", ""},
                            {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}},
                           test::fresh_dir("out") / "later.log");
  // With no path nothing takes its file: it names it and fails.
  ASSERT_EQ(later.wait_exit(30s), 1) << later.output();
  const auto out = later.output();
  EXPECT_NE(out.find("  /fotos/a.jpg\n"), std::string::npos) << out;
  const std::string warning = "[SingleInstance] sem entrega de argumentos entre instâncias";
  ASSERT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  EXPECT_NE(out.find("caminho do socket longo demais"), std::string::npos) << out;
  EXPECT_NE(out.find("[SingleInstance] já existe uma instância em execução — encerrando esta"),
            std::string::npos);
}

// Another user (here: a child that binds the socket in the folder as root, then drops to
// uid 65534 before it listens, since the peer's uid is the one at listen) hears nothing, not
// even the launch's working folder, and the program starts and takes its socket back.
TEST(SecondLaunch, AListenerOfAnotherUserGetsNothingAndTheProgramStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  const auto home = test::fresh_dir("home");
  const auto data = home / "com.tovrel.desktop-uploader";
  const auto runtime = short_runtime("sl5");
  if (!socket_fits(runtime)) GTEST_SKIP() << "work folder too deep for a socket: " << runtime;
  const auto path = socket_of(data, runtime);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    // Only system calls from here on: this is a fork of a threaded process.
    ::close(report[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::listen(fd, 8) != 0) ::_exit(4);
    (void)!::write(report[1], "L", 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[4096];
      long total = 0;
      for (ssize_t n; (n = ::read(client, buffer, sizeof(buffer))) > 0;) total += n;
      const char got = total == 0 ? '0' : '+';
      (void)!::write(report[1], &got, 1);
      ::close(client);
    }
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'L');

  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  {
    test::ChildProcess program(TOVREL_SECOND_LAUNCH_BIN, {"--upload", "/fotos/segredo.jpg"},
                               {{"XDG_DATA_HOME", home.string()},
                                {"XDG_RUNTIME_DIR", runtime.string()},
                                {"HOME", home.string()},
                                {"SENTRY_DSN", ""},
                                {"TOVREL_API_URL", "http://127.0.0.1:9/api"},
                                {"TOVREL_SECOND_LAUNCH_REAL_LOCK", "1"}},
                               home / "program.log");
    ASSERT_TRUE(test::eventually(
        [&] {
          return program.output().find("[Main] - shell sem janela iniciado") != std::string::npos;
        },
        30s))
        << program.output();
    EXPECT_NE(program.output().find(
                  "[SingleInstance] socket de instância de outro usuário; nada entregue"),
              std::string::npos);
    // The program listens at its path again: this user's later launch reaches it.
    EXPECT_EQ(hand_over_launch(path, {{"/bin/tovrel"}, "/"}), HandOver::Delivered)
        << program.output();
  }
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  std::string heard;
  char c;
  while (::read(report[0], &c, 1) == 1) heard += c;
  ::close(report[0]);
  EXPECT_EQ(heard, "0") << "one connection, not one byte";
}

// A running instance that stopped (SIGSTOP) answers no one: a later launch still ends within
// the limit, by its own log's stamps, with status 0 and the line that says so; ten at once
// fill the stopped listener's backlog, and the last ones wait in connect.
TEST(SecondLaunch, AStoppedInstanceDoesNotHoldALaterLaunch) {
  const auto dir = test::work_root() / "sl6";
  if (!socket_fits(dir / "runtime")) GTEST_SKIP() << "work folder too deep for a socket: " << dir;
  std::error_code ec;
  fs::remove_all(dir, ec);
  auto running = test::BridgeProgram::start(TOVREL_PROGRAM_BIN, dir, "http://127.0.0.1:9/api");
  ASSERT_TRUE(running);
  ASSERT_TRUE(test::eventually(
      [&] {
        return !running->process().output().empty() &&
               fs::exists(socket_of(dir / "data" / "com.tovrel.desktop-uploader", dir / "runtime"));
      },
      30s));
  running->process().signal(SIGSTOP);

  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto env = test::program_env(dir, "http://127.0.0.1:9/api");
  env["NO_COLOR"] = "1";
  std::vector<std::unique_ptr<test::ChildProcess>> later;
  for (int i = 0; i < 10; ++i) {
    later.push_back(std::make_unique<test::ChildProcess>(
        TOVREL_PROGRAM_BIN, std::vector<std::string>{"--upload", fmt::format("/fotos/{}.jpg", i)},
        env, dir / fmt::format("later-{}.log", i)));
  }
  for (auto& launch : later) {
    ASSERT_EQ(launch->wait_exit(60s), 0) << launch->output();
    const auto out = launch->output();
    const auto stamp = [&](std::string_view line) -> decltype(shared::parse_rfc3339("")) {
      const auto at = out.find(line);
      if (at == std::string::npos) return std::nullopt;
      const auto start = out.rfind('\n', at);
      return shared::parse_rfc3339(out.substr(start == std::string::npos ? 0 : start + 1, 27));
    };
    const auto met =
        stamp("[SingleInstance] já existe uma instância em execução — encerrando esta");
    const auto gave_up = stamp("[SingleInstance] instância em execução não respondeu em 2 s");
    ASSERT_TRUE(met && gave_up) << out;
    EXPECT_LE(*gave_up - *met, kHandOverTimeout + 300ms) << out;
  }
  running->process().signal(SIGCONT);
}

}  // namespace
}  // namespace tovrel::main
