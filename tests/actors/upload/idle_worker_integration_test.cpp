// An idle worker and the queue actor over real SQLite: the worker waits for the queue's word
// instead of asking again at its idle pace, and still takes rows, pauses and stops on time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actors/upload/queue_actor.hpp"
#include "actors/upload/worker_actor.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::actors::upload {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInsideWindow = "[Queue] Dentro do backoff - pulando refill";
constexpr std::string_view kQueueEmpty = "[Queue] Fila vazia - próximo refill em";

// One worker and the queue actor. The queue's clock moves only when the test moves it, and is
// read again about every millisecond while the worker waits; the worker's idle pace is an hour,
// so a worker that polled instead of waiting for the word would take nothing in time.
class IdleWorkerTest : public test::QueueTest {
 protected:
  void SetUp() override {
    test::QueueTest::SetUp();
    WorkerDeps deps;
    deps.transfer = [this](const TransferRequest& r) -> std::expected<std::int64_t, std::string> {
      std::lock_guard lock(mutex_);
      taken_.emplace_back(r.upload_id, clock_ms.load());
      return static_cast<std::int64_t>(taken_.size());
    };
    deps.get_token = [] { return std::expected<std::string, std::string>("tok"); };
    deps.notify_single = [](std::string, std::string, std::string, std::uint64_t, std::string) {};
    deps.notify_error = [](std::string, std::string, std::uint64_t, std::string, std::string) {};
    deps.file_exists = [](const std::string&) { return true; };
    WorkerSettings settings{.idle_sleep = 1h,
                            .sleep =
                                [this](std::chrono::milliseconds d) {
                                  if (d == 1h) ++idle_passes;
                                  std::this_thread::sleep_for(1ms);
                                },
                            .paused = &paused,
                            .initial_scans = &scans};
    worker_ = std::make_unique<WorkerActor>(1, control, queue, metrics, std::move(deps),
                                            std::move(settings));
    queue_thread_ = std::jthread([this] {
      QueueActor(queue,
                 QueueActorSettings{.clock = [this] { return origin_ + clock_ms.load() * 1ms; },
                                    .wait_for_database = [] {},
                                    .paused = &paused,
                                    .clock_rate = 1e6})
          .run();
    });
    ASSERT_TRUE(control->send(Start{}));
    worker_thread_ = std::jthread([this] {
      worker_->run();
      finished = true;
    });
  }

  void TearDown() override {
    (void)control->send(Stop{});
    if (worker_thread_.joinable()) worker_thread_.join();
    queue->close();
    if (queue_thread_.joinable()) queue_thread_.join();
    test::QueueTest::TearDown();
  }

  // True once the worker has asked `asked` times and been told to wait each time: every answer
  // of nothing inside the window is followed by the queue's own top-up, also inside it.
  bool waiting_after(std::size_t asked) {
    return test::eventually([&] { return logs->matching(kInsideWindow).size() >= 2 * asked - 1; });
  }
  std::size_t requests_seen() { return logs->matching(kInsideWindow).size(); }

  std::vector<std::pair<std::string, std::int64_t>> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

  test::LogCapture logs;
  std::atomic<std::int64_t> clock_ms{0};
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> scans{0};
  std::atomic<int> idle_passes{0};
  std::atomic<bool> finished{false};
  Sender<QueueMessage> queue = runtime::Channel<QueueMessage>::create();
  Sender<WorkerMessage> control = runtime::Channel<WorkerMessage>::create();
  Sender<MetricsMessage> metrics = runtime::Channel<MetricsMessage>::create();
  std::unique_ptr<WorkerActor> worker_;

 private:
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::int64_t>> taken_;
  std::jthread queue_thread_;
  std::jthread worker_thread_;
};

// The first claim finds nothing and opens a 10 s window. A row with its producer's word is taken
// at once, with the clock still at 0; a row written without one (another process's) is taken
// when the window that the empty top-up after it opened ends, at 10 s and not before.
TEST_F(IdleWorkerTest, ARowIsTakenOnItsWordOrAtTheWindowsEndAndNothingWakesTheWorkerBetween) {
  ASSERT_TRUE(waiting_after(1));
  seed({.id = "word"});
  ASSERT_TRUE(queue->send(PendingRows{}));
  ASSERT_TRUE(test::eventually([&] { return taken().size() == 1; }));

  // Taken, then the top-up found nothing at 0 s: the next window ends at 10 s. The top-up runs
  // on the queue's thread after the row is handed out, so a busy core can put it after the
  // upload's end; a row seeded before it would be claimed by it.
  ASSERT_TRUE(test::eventually([&] { return status_of("word") == "done"; }));
  ASSERT_TRUE(test::eventually([&] { return logs->matching(kQueueEmpty).size() == 2; }));
  const std::size_t before = requests_seen();
  seed({.id = "silent"});
  clock_ms = 9'999;
  std::this_thread::sleep_for(30ms);  // thirty more readings of the clock by the waiting queue
  EXPECT_TRUE(taken().size() == 1) << "taken inside the window";
  EXPECT_LE(requests_seen(), before + 2) << "asked again without a word";

  clock_ms = 10'000;
  ASSERT_TRUE(test::eventually([&] { return taken().size() == 2; }));
  EXPECT_EQ(taken(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"word", 0}, {"silent", 10'000}}));
  EXPECT_EQ(idle_passes.load(), 0) << "the worker passed at its idle pace instead of waiting";
}

// A word while paused ends no window and the paused worker waits out the pause taking nothing;
// the resume's Wake (the pool sends it to the workers waiting out a pause) and its word let the
// row out at once, although the worker's idle pace is an hour.
TEST_F(IdleWorkerTest, APausedIdleWorkerTakesNothingUntilTheResumesWord) {
  ASSERT_TRUE(waiting_after(1));
  paused = true;
  seed({.id = "held"});
  ASSERT_TRUE(queue->send(PendingRows{}));
  ASSERT_TRUE(test::eventually([&] { return worker_->paused_wait_flag()->load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(taken().empty());

  paused = false;
  ASSERT_TRUE(control->send(Wake{}));
  ASSERT_TRUE(queue->send(PendingRows{}));
  ASSERT_TRUE(test::eventually([&] { return taken().size() == 1; }));
  EXPECT_EQ(taken().front().first, "held");
  EXPECT_EQ(taken().front().second, 0);
  EXPECT_FALSE(worker_->paused_wait_flag()->load());
  EXPECT_EQ(idle_passes.load(), 0) << "the pause was waited out at the idle pace";
}

// While it waits for the word the worker applies session changes and ends on Stop at once.
TEST_F(IdleWorkerTest, AWaitingWorkerTakesSessionChangesAndEndsOnStop) {
  ASSERT_TRUE(waiting_after(1));
  ASSERT_TRUE(control->send(SessionChanged{.session_id = "s-1", .pool = db->pool()}));
  ASSERT_TRUE(control->send(Stop{}));
  ASSERT_TRUE(test::eventually([&] { return finished.load(); }));
  EXPECT_EQ(worker_->session_id(), std::optional<std::string>("s-1"));
  EXPECT_EQ(idle_passes.load(), 0);
  EXPECT_TRUE(taken().empty());
}

}  // namespace
}  // namespace tovrel::actors::upload
