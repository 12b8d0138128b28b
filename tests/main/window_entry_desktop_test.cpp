// The program on a display opens its window and serves no bridge.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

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

}  // namespace
}  // namespace tovrel::main
