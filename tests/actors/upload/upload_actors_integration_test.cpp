// One queue actor and four workers over real SQLite with a recording transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "actors/upload/queue_actor.hpp"
#include "actors/upload/worker_actor.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"

namespace tovrel::actors::upload {
namespace {

namespace held = database::repositories::queue::held_uploads;

class UploadActorsTest : public test::QueueTest {};

// Each row must be transferred exactly once although four workers compete for the same queue; the
// order in which rows finish is not checked.
TEST_F(UploadActorsTest, FourWorkersDrainThreeHundredRowsEachOnce) {
  for (int i = 0; i < 300; ++i) {
    seed({.id = "u" + std::to_string(i),
          .updated_at = "datetime('2025-01-01', '+" + std::to_string(i) + " seconds')"});
  }
  auto queue = runtime::Channel<QueueMessage>::create();
  auto metrics = runtime::Channel<MetricsMessage>::create();
  // The queue actor runs on a thread of its own until its channel is closed, and the join near the
  // end depends on that close.
  std::jthread queue_thread(
      [queue] { QueueActor(queue, QueueActorSettings{.wait_for_database = [] {}}).run(); });

  std::mutex mutex;
  std::map<std::string, int> calls;
  std::atomic<int> next_remote{1};
  WorkerDeps deps;
  deps.transfer = [&](const TransferRequest& r) -> std::expected<std::int64_t, std::string> {
    {
      // The four worker threads share this lambda, so the map needs the lock; the remote ids come
      // from an atomic counter instead.
      std::lock_guard lock(mutex);
      ++calls[r.upload_id];
    }
    if (!r.before_register()) return std::unexpected(std::string(kAbandonedText));
    return next_remote++;
  };
  deps.get_token = [] { return std::expected<std::string, std::string>("tok"); };
  deps.notify_single = [](std::string, std::string, std::string, std::uint64_t, std::string) {};
  deps.notify_error = [](std::string, std::string, std::uint64_t, std::string, std::string) {};
  deps.file_exists = [](const std::string&) { return true; };

  const auto remaining = [this] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status <> 'done'");
  };
  std::vector<WorkerHandle> workers;
  for (std::size_t id = 1; id <= 4; ++id) {
    WorkerSettings settings;
    // A worker that got no row yields and asks again, so no idle pause stretches the run.
    settings.sleep = [](std::chrono::milliseconds) { std::this_thread::yield(); };
    workers.push_back(spawn_worker(id, queue, metrics, deps, settings));
    workers.back().sender()->send(Start{});
  }
  // At most 6000 looks 5 ms apart, about 30 s: rows that stay undone end in failed expectations,
  // not in a hang.
  for (int i = 0; i < 6000 && remaining() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers) w.sender()->send(Stop{});
  // The queue stays open until the workers have finished, since one of them may still be waiting
  // for the answer to its last request.
  for (int i = 0; i < 2000; ++i) {
    bool all = true;
    for (auto& w : workers) all = all && w.finished();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue->close();
  queue_thread.join();

  EXPECT_EQ(remaining(), 0);
  EXPECT_EQ(calls.size(), 300u);
  // A row sent twice would still leave 300 keys in the map; its own count shows it.
  for (const auto& [id, n] : calls) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(held::count(), 0u);
  std::size_t reports = 0;
  while (metrics->try_recv()) ++reports;
  EXPECT_EQ(reports, 300u);
}

}  // namespace
}  // namespace tovrel::actors::upload
