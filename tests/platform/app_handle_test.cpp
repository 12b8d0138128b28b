/*
 * Checks the recording test double for AppHandle: calls made through the interface from several
 * threads must all be recorded, and an injected failure must reach the caller.
 */
#include "platform/app_handle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/platform/recording_app_handle.hpp"

namespace tovrel::platform {
namespace {

TEST(RecordingAppHandleTest, RecordsFromManyThreadsAndInjectsFailures) {
  RecordingAppHandle handle;
  AppHandle& shell = handle;
  EXPECT_EQ(shell.main_window_focused(), false);
  // No value stands for a focus state that is not known, as distinct from false.
  handle.set_main_window_focused(std::nullopt);
  EXPECT_EQ(shell.main_window_focused(), std::nullopt);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shell, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 1 and 3 emit "a", 0 and 2 emit "b": 50 each, so 100 per name and 200 in all.
        EXPECT_TRUE(shell.emit(t % 2 ? "a" : "b", {{"i", i}}));
        shell.show_notification("t", "b");
      }
    });
  }
  EXPECT_TRUE(handle.wait_for_events(200, std::chrono::seconds(5)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(handle.events().size(), 200u);
  EXPECT_EQ(handle.events_named("a").size(), 100u);
  EXPECT_EQ(handle.notifications().size(), 200u);

  handle.clear();
  handle.set_emit_failure("janela fechada");
  const auto failed = shell.emit("system:disk_full", {{"active", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "janela fechada");
  EXPECT_TRUE(handle.events().empty());
  // The refused call counts as an attempt but leaves no event.
  EXPECT_EQ(handle.emit_attempts(), 1u);
  handle.set_emit_failure(std::nullopt);
  EXPECT_TRUE(shell.emit("system:disk_full", {{"active", false}}));
  EXPECT_EQ(
      handle.events(),
      (std::vector<RecordingAppHandle::EmittedEvent>{{"system:disk_full", {{"active", false}}}}));
  // Only one event exists since clear, so waiting for two times out.
  EXPECT_FALSE(handle.wait_for_events(2, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tovrel::platform
