// The headless shell on a real GLib main loop: work handed to the main thread runs there and
// is waited for, and the dispatcher's synchronous rows reach it from a transport's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/dispatcher.hpp"
#include "main/shell/headless_shell.hpp"
#include "support/running_shell.hpp"

namespace tovrel::main::shell {
namespace {

using test::RunningShell;

TEST(HeadlessShell, RunOnMainRunsOnTheLoopAndWaits) {
  RunningShell running;
  auto& shell = *running.shell;
  EXPECT_FALSE(shell.on_main_thread());
  std::thread::id ran_on;
  bool nested_direct = false;
  shell.run_on_main([&] {
    ran_on = std::this_thread::get_id();
    // Already on the main thread: runs at once instead of waiting for itself.
    shell.run_on_main([&] { nested_direct = shell.on_main_thread(); });
  });
  EXPECT_EQ(ran_on, running.loop_id);
  EXPECT_TRUE(nested_direct);
  EXPECT_THROW(shell.run_on_main([] { throw std::runtime_error("x"); }), std::runtime_error);
}

// Many threads hand work over at once, as the bridge's calls do: each call runs once, on the
// loop, and the loop is done with a call once its caller goes on (the race the thread
// sanitizer finds when the call's end is signalled after its lock is let go).
TEST(HeadlessShell, CallsFromManyThreadsAtOnceEachRunOnceOnTheLoop) {
  RunningShell running;
  auto& shell = *running.shell;
  constexpr int kThreads = 6;
  constexpr int kCalls = 500;
  std::atomic<int> ran{0};
  std::atomic<int> elsewhere{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        shell.run_on_main([&] {
          ++ran;
          if (std::this_thread::get_id() != running.loop_id) ++elsewhere;
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), kThreads * kCalls);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(HeadlessShell, SyncCommandFromATransportThreadRunsOnTheLoop) {
  RunningShell running;
  std::thread::id handler_thread;
  interface::ipc::CommandTable table;
  table.add("get_cli_args", interface::ipc::RunMode::Sync, [&] {
    handler_thread = std::this_thread::get_id();
    return std::vector<std::string>{"a"};
  });
  interface::ipc::Dispatcher dispatcher(std::move(table), running.shell);
  std::optional<interface::ipc::Reply> reply;
  dispatcher.invoke("get_cli_args", nlohmann::json::object(),
                    [&](interface::ipc::Reply r) { reply = r; });
  EXPECT_EQ(handler_thread, running.loop_id);
  EXPECT_EQ(reply, (interface::ipc::Reply{true, R"(["a"])"}));
}

TEST(HeadlessShell, WindowsCloseVetoPickerAndEvents) {
  HeadlessShellOptions options;
  options.folder_picker = [](const std::string& title) {
    return platform::FolderPick::picked("/photos/" + title);
  };
  int exited = -1;
  options.exit_process = [&](int status) { exited = status; };
  RunningShell running(std::move(options));
  auto& shell = *running.shell;

  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_FALSE(shell.has_window("other"));
  EXPECT_FALSE(shell.focus_window("other").has_value());
  ASSERT_TRUE(shell.hide_window("main").has_value());
  EXPECT_FALSE(shell.window("main")->visible);
  ASSERT_TRUE(shell.on_close_requested("main", [] { return platform::CloseRequest::Veto; }));
  EXPECT_EQ(shell.request_close("main"), platform::CloseRequest::Veto);
  EXPECT_TRUE(shell.has_window("main"));

  std::vector<std::string> seen;
  shell.add_event_listener(
      [&](const std::string& event, const nlohmann::ordered_json&) { seen.push_back(event); });
  ASSERT_TRUE(shell.emit("cli-args-received", nlohmann::ordered_json::array({"a"})).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{"cli-args-received"});

  EXPECT_EQ(shell.pick_folder("x"), platform::FolderPick::picked("/photos/x"));
  shell.exit(3);
  EXPECT_EQ(exited, 3);
}

}  // namespace
}  // namespace tovrel::main::shell
