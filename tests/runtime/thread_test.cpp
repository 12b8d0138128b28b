/*
 * Covers threads started with a name and a stop token, together with the sleeps they use. An
 * exception that leaves the thread body goes to the process-wide failure handler, or to stderr as
 * one line when none is set. Results are plain variables written by the thread, so they are read
 * only after it has been joined.
 */
#include "runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "runtime/sleep.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(StartThread, NamedAndStoppable) {
  std::string name;
  std::atomic<bool> woke_early = false;
  {
    auto t = start_thread("worker-with-a-long-name", [&](std::stop_token stop) {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      // sleep_for returns false when a stop cuts it short, so the result is negated.
      woke_early = !sleep_for(stop, 60'000ms);
    });
    // The request may come before or during the sleep; either way it must not last its minute.
    t.request_stop();
  }  // joins; the minute-long sleep must have been cut short
  EXPECT_EQ(name, "worker-with-a-l");
  EXPECT_TRUE(woke_early);
}

TEST(StartThread, ExceptionIsReportedNotFatal) {
  std::string got_name, got_what;
  set_failure_handler([&](std::string_view n, std::string_view w) {
    got_name = n;
    got_what = w;
  });
  // Joining first makes sure that the handler has finished before its strings are read and it is
  // removed.
  start_thread("thrower", [](std::stop_token) { throw std::logic_error("nope"); }).join();
  set_failure_handler(nullptr);
  EXPECT_EQ(got_name, "thrower");
  EXPECT_EQ(got_what, "nope");
}

TEST(StartThread, DefaultHandlerWritesOneLineToStderr) {
  set_failure_handler(nullptr);
  testing::internal::CaptureStderr();
  start_thread("t1", [](std::stop_token) { throw std::runtime_error("x"); }).join();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("t1"), std::string::npos);
  EXPECT_NE(err.find("x"), std::string::npos);
  // The first newline must also be the last character, which proves that exactly one line was
  // written.
  EXPECT_EQ(err.find('\n'), err.size() - 1);
}

TEST(Sleep, FullDurationWithoutStopAndPlainSleep) {
  std::stop_source never;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_for(never.get_token(), 15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);

  std::stop_source stopped;
  stopped.request_stop();
  start = std::chrono::steady_clock::now();
  // A stop requested beforehand also ends the sleep, and the wide 5 s bound leaves room for a slow
  // machine.
  EXPECT_FALSE(sleep_for(stopped.get_token(), 60'000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);

  start = std::chrono::steady_clock::now();
  SleepFn plain = sleep_plain;
  plain(15ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

}  // namespace
}  // namespace tovrel::runtime
