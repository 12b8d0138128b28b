#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace tovrel::runtime {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name starts with the prefix; counting by name keeps threads a
// sanitizer runtime starts on its own out of the figure.
std::size_t named_threads(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) {
      ++n;
    }
  }
  return n;
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> order;
  std::latch done;
  explicit Recorder(std::ptrdiff_t expected) : done(expected) {}
  std::function<void()> entry(std::string name) {
    return [this, name = std::move(name)] {
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      done.count_down();
    };
  }
};

TEST(Timer, RunsEntriesByDeadlineThenBySchedulingOrder) {
  auto executor = std::make_shared<Executor>("t-exec", 1);
  Timer timer("t-timer", executor);
  Recorder rec(5);
  const auto base = Timer::Clock::now() + 40ms;
  timer.schedule_at(base + 20ms, rec.entry("late"));
  timer.schedule_at(base, rec.entry("tie-1"));
  timer.schedule_at(base, rec.entry("tie-2"));
  timer.schedule_at(base - 30ms, rec.entry("early"));
  timer.schedule_after(0ms, rec.entry("now"));
  rec.done.wait();
  EXPECT_EQ(rec.order, (std::vector<std::string>{"now", "early", "tie-1", "tie-2", "late"}));
  EXPECT_EQ(timer.pending(), 0u);
}

TEST(Timer, CancelledEntryNeverRuns) {
  auto executor = std::make_shared<Executor>("t-exec", 1);
  Timer timer("t-timer", executor);
  std::atomic<int> runs = 0;
  const auto id = timer.schedule_after(30ms, [&] { ++runs; });
  std::promise<void> after;
  timer.schedule_after(60ms, [&] { after.set_value(); });
  EXPECT_TRUE(timer.cancel(id));
  EXPECT_FALSE(timer.cancel(id));
  after.get_future().wait();
  EXPECT_EQ(runs, 0);
}

TEST(Timer, StopIsPromptAndDropsWaitingEntries) {
  auto executor = std::make_shared<Executor>("t-exec", 1);
  std::atomic<int> runs = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    Timer timer("t-timer", executor);
    timer.schedule_after(1h, [&] { ++runs; });
    EXPECT_EQ(timer.pending(), 1u);
    timer.stop();
    EXPECT_EQ(timer.pending(), 0u);
    EXPECT_EQ(timer.schedule_after(0ms, [&] { ++runs; }), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  executor->shutdown();
  EXPECT_EQ(runs, 0);
}

TEST(Timer, ManyWaitsShareTheExecutorsThreads) {
  constexpr int kEntries = 10'000;
  auto executor = std::make_shared<Executor>("t-exec", 3);
  Timer timer("t-timer", executor);
  std::atomic<int> running = 0;
  std::atomic<int> peak = 0;
  std::latch done(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    timer.schedule_after(std::chrono::milliseconds(i % 20), [&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      --running;
      done.count_down();
    });
  }
  EXPECT_LE(named_threads("t-"), 4u);  // three workers and the timer thread
  done.wait();
  EXPECT_LE(peak.load(), 3);
}

TEST(Executor, RunsQueuedWorkBeforeShutdownAndRefusesLaterWork) {
  Executor executor("t-exec", 2);
  std::latch both(2);
  std::atomic<int> runs = 0;
  // Two threads really run at once: each waits for the other.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(executor.post([&] {
      both.arrive_and_wait();
      ++runs;
    }));
  }
  ASSERT_TRUE(executor.post([] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 50; ++i) executor.post([&] { ++runs; });
  executor.shutdown();
  EXPECT_EQ(runs, 52);  // a throwing task does not end its thread
  EXPECT_FALSE(executor.post([&] { ++runs; }));
  executor.shutdown();
}

// What owns an executor may be let go by a task of that executor (a watch whose last holder is
// a queued task): the executor ends there, after the task, without joining its own thread.
TEST(Executor, TheLastOwnerLettingGoOnItsOwnThreadEndsIt) {
  auto executor = std::make_shared<Executor>("t-exec-own", 2);
  std::promise<void> released;
  auto go = released.get_future().share();
  // The task's copy of the owner goes with the task, on the executor's thread.
  ASSERT_TRUE(executor->post([owner = executor, go] { go.wait(); }));
  const std::weak_ptr<Executor> watch = executor;
  executor.reset();
  released.set_value();
  EXPECT_TRUE(test::eventually([&] { return watch.expired(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tovrel::runtime
