#pragma once
// The headless shell's loop on a thread of its own for the length of a test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "main/shell/headless_shell.hpp"
#include "support/eventually.hpp"

namespace tovrel::test {

class RunningShell {
 public:
  explicit RunningShell(main::shell::HeadlessShellOptions options = {})
      : shell(std::make_shared<main::shell::HeadlessShell>(std::move(options))) {
    loop_ = std::thread([this] {
      shell->run([this] {
        loop_id = std::this_thread::get_id();
        started = true;
      });
    });
    EXPECT_TRUE(eventually([&] { return started.load(); }));
  }
  ~RunningShell() {
    shell->quit();
    loop_.join();
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  std::shared_ptr<main::shell::HeadlessShell> shell;
  std::atomic<bool> started{false};
  std::thread::id loop_id;

 private:
  std::thread loop_;
};

}  // namespace tovrel::test
