/*
 * Tests the shared pool behind spawn, which starts a thread when no suitable one is idle, reuses
 * idle ones and retires them after a timeout. The pool and its settings outlive a single test, so
 * tests that depend on the thread count shorten the timeout, wait until no thread is left and then
 * restore the default. Tasks capture local variables by reference, which is why each test waits
 * for its tasks before it returns.
 */
#include "runtime/spawn.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thread.hpp"
#include "support/eventually.hpp"
#include "support/runtime/spawn_pool.hpp"

namespace tovrel::runtime {
namespace {

using test::eventually;

using namespace std::chrono_literals;

TEST(Spawn, LongTasksDoNotStarveALaterOne) {
  constexpr int kLong = 40;
  // Keeps every long task blocked until the later one has run, so that one cannot simply take over
  // a finished thread.
  std::latch release(1);
  std::latch started(kLong);
  std::latch finished(kLong);
  for (int i = 0; i < kLong; ++i) {
    spawn("long", [&] {
      started.count_down();
      release.wait();
      finished.count_down();
    });
  }
  started.wait();  // all of them run at once
  std::promise<void> later;
  spawn("later", [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(5000ms), std::future_status::ready);
  release.count_down();
  finished.wait();
  // At least 41: forty blocked threads and one more for the later task.
  EXPECT_GE(spawn_pool_stats().threads, static_cast<std::size_t>(kLong + 1));
  // Retire the threads it started, so a later test finds the pool as a fresh process has it.
  set_spawn_idle_timeout(1ms);
  EXPECT_TRUE(eventually([] { return spawn_pool_stats().threads == 0; }));
  set_spawn_idle_timeout(kDefaultSpawnIdleTimeout);
}

// On Linux the nice value belongs to the single thread, so the thread id is passed to read that of
// the caller alone.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// A new thread inherits the weight of the one that starts it: the window's commands must not
// land on a thread an upload worker started.
TEST(Spawn, TasksOfALoweredThreadRunLoweredAndNoOtherTaskDoes) {
  const int own = own_nice();
  // Nice values end at 19, so 14 is the highest start from which adding 5 still shows in full.
  ASSERT_LT(own, 15) << "the test needs room below its own weight";
  // A long timeout keeps the lowered thread idle instead of retired, so the normal task really has
  // the chance to take it wrongly.
  set_spawn_idle_timeout(10'000ms);
  std::promise<int> below;
  std::thread lowered([&] {
    EXPECT_TRUE(lower_current_thread_weight(5));
    EXPECT_TRUE(current_thread_weight_lowered());
    spawn("below", [&] { below.set_value(own_nice()); });
  });
  lowered.join();
  EXPECT_EQ(below.get_future().get(), own + 5);
  // The lowered task's thread is idle now; this thread's task does not take it.
  ASSERT_TRUE(eventually([] { return spawn_pool_stats().idle == 1; }));
  std::promise<int> normal;
  spawn("normal", [&] { normal.set_value(own_nice()); });
  EXPECT_EQ(normal.get_future().get(), own);
  EXPECT_FALSE(current_thread_weight_lowered());
  set_spawn_idle_timeout(1ms);
  EXPECT_TRUE(eventually([] { return spawn_pool_stats().threads == 0; }));
  set_spawn_idle_timeout(kDefaultSpawnIdleTimeout);
}

TEST(Spawn, ReusesIdleThreadsAndRetiresThem) {
  set_spawn_idle_timeout(10'000ms);
  std::promise<void> first;
  spawn("first", [&] { first.set_value(); });
  first.get_future().wait();
  ASSERT_TRUE(eventually([] { return spawn_pool_stats().idle == 1; }));
  for (int i = 0; i < 20; ++i) {
    std::promise<void> p;
    spawn("seq", [&] { p.set_value(); });
    p.get_future().wait();
    // The promise is set inside the task, before its thread is idle again. Spawning without this
    // wait could start a second thread and break the count below.
    ASSERT_TRUE(eventually([] { return spawn_pool_stats().idle == 1; }));
  }
  EXPECT_EQ(spawn_pool_stats().threads, 1u);  // sequential work kept reusing one thread

  set_spawn_idle_timeout(20ms);
  EXPECT_TRUE(eventually([] { return spawn_pool_stats().threads == 0; }));
  std::promise<void> again;
  spawn("again", [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(5000ms), std::future_status::ready);
  set_spawn_idle_timeout(kDefaultSpawnIdleTimeout);
}

TEST(Spawn, EscapingExceptionGoesToFailureHandler) {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> failures;
  std::latch reported(2);
  // The handler runs on pool threads, possibly two at once, hence the mutex. The views are copied
  // into strings before they are kept.
  set_failure_handler([&](std::string_view name, std::string_view what) {
    {
      std::lock_guard lock(m);
      failures.emplace_back(name, what);
    }
    reported.count_down();
  });
  spawn("boom", [] { throw std::runtime_error("bad thing"); });
  // An int carries no message, so the handler gets the fixed text "unknown exception".
  spawn("odd", [] { throw 42; });
  reported.wait();
  std::promise<void> after;
  spawn("after", [&] { after.set_value(); });  // the pool still works
  EXPECT_EQ(after.get_future().wait_for(5000ms), std::future_status::ready);
  // The handler refers to locals of this test and must be removed before they go out of scope.
  set_failure_handler(nullptr);
  std::lock_guard lock(m);
  ASSERT_EQ(failures.size(), 2u);
  // The two tasks may report in either order; sorting puts boom before odd.
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures[0], (std::pair<std::string, std::string>{"boom", "bad thing"}));
  EXPECT_EQ(failures[1], (std::pair<std::string, std::string>{"odd", "unknown exception"}));
}

TEST(Spawn, TaskRunsUnderItsNameCutTo15) {
  std::promise<std::string> name;
  spawn("a-rather-long-task-name", [&] {
    // Linux thread names hold 15 characters and a terminating zero, so the 23-character name is
    // cut after "a-rather-long-t".
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  EXPECT_EQ(name.get_future().get(), "a-rather-long-t");
}

TEST(Spawn, ManyProducersManyTasks) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::atomic<int> ran = 0;
  std::latch done(kThreads * kEach);
  {
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          spawn("many", [&] {
            ++ran;
            done.count_down();
          });
        }
      });
    }
  }
  // Joining the producers only proves that every spawn call returned; the latch waits for the 1600
  // tasks themselves.
  done.wait();
  EXPECT_EQ(ran, kThreads * kEach);
}

}  // namespace
}  // namespace tovrel::runtime
