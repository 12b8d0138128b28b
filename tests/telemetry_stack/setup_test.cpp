/*
 * Checks init as a whole: the filter variable, the default filter, and a log folder that cannot be
 * made. Each test sets up its environment and a CaptureLayer in a child process, calls init, logs
 * a few lines and exits with 0 only if the captured events are as expected. The exit code carries
 * the verdict because the objects in the child are out of the parent's reach.
 */
#include "telemetry_stack/setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_dirs.hpp"
#include "telemetry_stack/file_layer.hpp"

namespace tovrel::telemetry_stack {
namespace {

using telemetry::CaptureLayer;
using telemetry::debug;
using telemetry::info;
using telemetry::Level;
using telemetry::warn;
namespace fs = std::filesystem;
using namespace std::chrono;

// init runs once per process, so each case runs in a child process of its own.
struct Setup : ::testing::Test {
  // In this style the child starts the test binary anew and runs the test up to its EXPECT_EXIT,
  // so it does not inherit threads or an earlier init. Statements before EXPECT_EXIT therefore run
  // in the child as well.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The file is written in the background, so it is read again every 2 ms until the text appears or
// five seconds have passed.
bool file_gets(const fs::path& path, std::string_view needle) {
  const auto deadline = steady_clock::now() + seconds(5);
  while (steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

TEST_F(Setup, FilterFromVariableGovernsEveryLayer) {
  const auto data = test::fresh_dir("data");
  // The filter "warn" must hold back the info line and also the start message, which is logged at
  // info level. The file check then shows that the warning got there too, with the source path
  // between target and message.
  EXPECT_EXIT(
      {
        test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
        test::ScopedEnv filter("TOVREL_LOG", "warn");
        auto report = std::make_shared<CaptureLayer>();
        set_report_layer(report);
        init();
        info("app::x", "[Teste] info");
        warn("app::x", "[Teste] aviso");
        const bool slot = report->matching("[Teste] aviso").size() == 1 &&
                          report->matching("[Teste] info").empty() &&
                          report->matching("[Telemetry]").empty();
        const auto file =
            data / "com.tovrel.desktop-uploader" / "logs" / log_file_name(system_clock::now());
        const bool written = file_gets(file, "WARN app::x: tests/telemetry_stack/setup_test.cpp:");
        std::_Exit(slot && written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, DefaultFilterAnnouncesTheStack) {
  const auto data = test::fresh_dir("data");
  // Without a value in the variable, info passes and debug does not, so the start message arrives
  // exactly once.
  EXPECT_EXIT(
      {
        test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
        test::ScopedEnv filter("TOVREL_LOG", std::nullopt);
        auto report = std::make_shared<CaptureLayer>();
        set_report_layer(report);
        init();
        debug("app::x", "[Teste] debug");
        const auto started = report->matching(
            "[Telemetry] - inicializado com DbLogLayer, FileLogger e Sentry filtrado");
        const bool ok = started.size() == 1 && started[0].level == Level::Info &&
                        started[0].target == "app::telemetry" &&
                        report->matching("[Teste] debug").empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Setup, BlockedLogFolderLeavesTheOtherLayers) {
  const auto data = test::fresh_dir("data");
  // A plain file takes the place of the application's folder, so making "logs" beneath it fails
  // with error 20, which is ENOTDIR on Linux.
  std::ofstream(data / "com.tovrel.desktop-uploader") << "not a folder";
  // The last argument is a pattern for the child's error output; its ".*" parts stand in for
  // accented letters and for the path.
  EXPECT_EXIT(
      {
        test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
        auto report = std::make_shared<CaptureLayer>();
        set_report_layer(report);
        init();
        warn("app::x", "[Teste] aviso");
        std::_Exit(report->matching("[Teste] aviso").size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[Telemetry\\] - n.*o foi poss.*vel criar diret.*rio de logs .*/logs: .*\\(os error 20\\)");
}

}  // namespace
}  // namespace tovrel::telemetry_stack
