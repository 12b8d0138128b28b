// The program on a display opens its window and serves no bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gio/gio.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowEntry, OnADisplayTheProgramOpensItsWindow) {
  if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
  const auto home = test::fresh_dir("home");
  test::ChildProcess program(TOVREL_PROGRAM_BIN, {},
                             {{"XDG_DATA_HOME", home.string()}, {"SENTRY_DSN", ""}},
                             home / "program.log");
  ASSERT_GT(program.pid(), 0);
  EXPECT_TRUE(test::eventually(
      [&] {
        return program.output().find("[Main] - janela principal criada") != std::string::npos;
      },
      30s))
      << program.output();
  EXPECT_TRUE(test::eventually(
      [&] { return program.output().find("[ActorRegistry]") != std::string::npos; }, 30s));
  EXPECT_EQ(program.output().find("http://127.0.0.1:"), std::string::npos) << program.output();
  program.signal(SIGKILL);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// At start the program registers with the desktop: a launcher and the handler of tovrel:
// links, naming this executable and the tray's icon; a start that finds it so leaves it. A link
// starts the program, and one opened while it runs is a later launch that hands over: the
// running window comes forward.
TEST(WindowEntry, TheProgramRegistersItsEntryAndALinkBringsItsWindow) {
  if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
  const char* session_data = std::getenv("XDG_DATA_HOME");
  if (session_data == nullptr) GTEST_SKIP() << "no desktop session (tests/support/desktop-session)";
  // The session's own data folder, so that this process asks the desktop for the handler.
  const fs::path home = session_data;
  const auto logs = test::fresh_dir("registered");
  const auto entry = home / "applications" / "com.tovrel.desktop-uploader.desktop";
  const std::string link = "tovrel://upload?files=%2Ffotos%2Fa.jpg";
  // Short enough for the hand-over's socket path (the session's own runtime folder is not).
  const auto runtime = test::work_root() / "wrt";
  fs::remove_all(runtime);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::map<std::string, std::string> env{
      {"XDG_DATA_HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}, {"SENTRY_DSN", ""}};
  struct stat first {};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    test::ChildProcess program(
        TOVREL_PROGRAM_BIN, run == 0 ? std::vector<std::string>{link} : std::vector<std::string>{},
        env, logs / fmt::format("program-{}.log", run));
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(test::eventually(
        // The tray host's answer comes from the main loop, after the start wrote the entry.
        [&] { return program.output().find("nenhum host de bandeja") != std::string::npos; }, 30s))
        << program.output();
    const auto text = read_text(entry);
    EXPECT_NE(text.find(fmt::format("\nExec={} %U\n", fs::canonical(TOVREL_PROGRAM_BIN).string())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tovrel;\n"), std::string::npos) << text;
    const auto icon_line = text.find("\nIcon=");
    ASSERT_NE(icon_line, std::string::npos);
    const auto icon = text.substr(icon_line + 6, text.find('\n', icon_line + 1) - icon_line - 6);
    EXPECT_TRUE(fs::exists(icon)) << icon;
    EXPECT_EQ(fs::path(icon).extension(), ".png");
    struct stat now {};
    ASSERT_EQ(::stat(entry.c_str(), &now), 0);
    const bool wrote = program.output().find("atalho do aplicativo gravado") != std::string::npos;
    if (run == 0) {
      first = now;
      EXPECT_TRUE(wrote);
      // The desktop's own lookup finds this program for the scheme.
      GAppInfo* handler = g_app_info_get_default_for_uri_scheme("tovrel");
      ASSERT_NE(handler, nullptr);
      EXPECT_STREQ(g_app_info_get_id(handler), "com.tovrel.desktop-uploader.desktop");
      EXPECT_EQ(fs::path(g_app_info_get_executable(handler)), fs::canonical(TOVREL_PROGRAM_BIN));
      g_object_unref(handler);
    } else {
      EXPECT_FALSE(wrote) << program.output();
      EXPECT_EQ(now.st_ino, first.st_ino);
      // The desktop opens a link: the later launch hands over and ends.
      test::ChildProcess later(TOVREL_PROGRAM_BIN, {link}, env, logs / "link.log");
      EXPECT_EQ(later.wait_exit(30s), 0) << later.output();
      EXPECT_TRUE(test::eventually(
          [&] {
            return program.output().find(
                       "segunda instância bloqueada — focando janela existente") !=
                   std::string::npos;
          },
          30s))
          << program.output();
    }
    program.signal(SIGKILL);
    EXPECT_EQ(program.wait_exit(10s), 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace tovrel::main
