// The program on a display that cannot be opened: it says why and serves its interface through
// the loopback bridge instead.
#include <gtest/gtest.h>

#include <csignal>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

using namespace std::chrono_literals;

TEST(WindowEntry, AnUnreachableDisplayFallsBackToTheBridge) {
  const auto home = test::fresh_dir("home");
  test::ChildProcess program(TOVREL_PROGRAM_BIN, {},
                             {{"XDG_DATA_HOME", home.string()},
                              {"HOME", home.string()},
                              {"DISPLAY", ":65000"},
                              {"SENTRY_DSN", ""}},
                             home / "program.log");
  ASSERT_GT(program.pid(), 0);
  EXPECT_TRUE(test::eventually(
      [&] { return program.output().find("http://127.0.0.1:") != std::string::npos; }, 30s))
      << program.output();
  const auto out = program.output();
  EXPECT_NE(out.find("[Main] - janela indisponível; interface servida pela ponte local"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("janela principal criada"), std::string::npos) << out;
  program.signal(SIGKILL);
}

}  // namespace
}  // namespace tovrel::main
