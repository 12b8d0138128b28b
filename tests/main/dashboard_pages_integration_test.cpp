// The dashboard's redirect pages carry the signed-in address (the token in clear): none is left
// on disk after the tray's "Sair", exit_app, SIGTERM, or a restart of the program.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

#include "interface/system/dashboard.hpp"
#include "main/termination.hpp"
#include "modules/tray/menu.hpp"
#include "support/eventually.hpp"
#include "support/program_bridge.hpp"
#include "support/running_shell.hpp"
#include "support/scoped_opener.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the redirect pages directly inside `folder`. The error_code overload turns a folder that
// can't be opened into an empty range, so 0 means either no pages or no folder; callers that need
// proof of cleanup must first see a nonzero count.
std::size_t pages_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    n += e.path().filename().string().starts_with("painel-");
  return n;
}

TEST(DashboardPages, TheTraysQuitTakesThem) {
  const auto runtime = test::fresh_dir("runtime");
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.string());
  test::ScopedToken token("tok-painel");
  test::ScopedOpener opener;
  std::vector<int> ended;
  shell::HeadlessShellOptions options;
  // The wrapped callback only records the status instead of ending the process, so the test
  // survives the quit and can look at the folder afterwards. `ended` is declared before `running`
  // because the lambda holds a reference to it.
  options.exit_process = with_end_cleanup([&](int status) { ended.push_back(status); });
  test::RunningShell running(std::move(options));

  ASSERT_TRUE(interface::system::open_dashboard_checkin("/checkin"));
  const auto folder = runtime / "tovrel-uploader" / "painel";
  // Without this check the final count of 0 would also pass if no page had ever been written.
  ASSERT_EQ(pages_in(folder), 1u);
  modules::tray::handle_menu_event(*running.shell, "quit");
  // Comparing the whole vector checks both that the exit callback ran exactly once and that its
  // status was 0.
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(pages_in(folder), 0u);
}

TEST(DashboardPages, NoneLeftAfterExitAppASignalOrARestart) {
  const std::string token = "4102|painel-token";
  struct Case {
    std::string how;
  };
  for (const auto& c : std::vector<Case>{{"exit_app"}, {"SIGTERM"}, {"restart"}}) {
    SCOPED_TRACE(c.how);
    const auto dir = test::fresh_dir(c.how);
    const auto painel = dir / "runtime" / "tovrel-uploader" / "painel";
    const auto data_painel = dir / "data" / "com.tovrel.desktop-uploader" / "painel";
    // The leftovers must be in place before the program starts, since the first check is about
    // what startup itself removes.
    if (c.how == "restart") {
      // Left by a run that ended without running any code (SIGKILL, a power cut).
      for (const auto& folder : {painel, data_painel}) {
        fs::create_directories(folder);
        for (const auto& [name, age] : std::vector<std::pair<std::string, std::chrono::seconds>>{
                 {"painel-velha.html", 3600s}, {"painel-recente.html", 15s}}) {
          std::ofstream(folder / name) << "token=" << token;
          fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
        }
      }
    }
    auto program = test::BridgeProgram::start(TOVREL_PROGRAM_BIN, dir, "http://127.0.0.1:9/api");
    ASSERT_TRUE(program);
    if (c.how == "restart") {
      // Each folder was seeded with two pages, aged 3600 s and 15 s; a count of 1 means only one
      // of them went at startup.
      EXPECT_EQ(pages_in(painel), 1u)
          << "the old page went at start, the recent one waits for its mark";
      EXPECT_EQ(pages_in(data_painel), 1u);
      // The sum reaches 0 only when both folders are empty; polling allows up to 40 s for the
      // recent pages to go.
      EXPECT_TRUE(
          test::eventually([&] { return pages_in(painel) + pages_in(data_painel) == 0; }, 40s));
      // This case has already checked its result, so it kills the program and skips the sign-in
      // and exit steps below.
      program->process().signal(SIGKILL);
      continue;
    }
    ASSERT_EQ(program->ipc("store_token", {{"token", token}}).value("ok", false), true);
    ASSERT_EQ(program->ipc("open_dashboard_checkin", {{"path", "/checkin"}}).value("ok", false),
              true);
    ASSERT_EQ(pages_in(painel), 1u);
    // The reply is dropped because the program may end before it answers; the exit status below is
    // the real check.
    if (c.how == "exit_app") {
      (void)program->ipc("exit_app");
    } else {
      program->process().signal(SIGTERM);
    }
    // Waiting for the exit first means the count below sees the folder as the ended program left
    // it.
    EXPECT_EQ(program->process().wait_exit(kCleanEndLimit + 5s), 0) << program->process().output();
    EXPECT_EQ(pages_in(painel), 0u);
  }
}

}  // namespace
}  // namespace tovrel::main
