// The pool over real SQLite: sizing from the rows, scaling, sessions and the live figures. The
// workers are handles whose channels the test reads; one test runs real workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/pool_actor.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/repositories/queue/queue_test.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "modules/system/power_assertion.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_sleep_inhibitor.hpp"
#include "support/platform/slots.hpp"

namespace tovrel::actors::upload {
namespace {

using namespace std::chrono_literals;

// Workers that run nothing: each start is kept with its channel and its finished flag.
class FakeWorkers {
 public:
  struct Started {
    Sender<WorkerMessage> channel;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  WorkerSpawner spawner() {
    return [this](std::size_t id) {
      Started s{runtime::Channel<WorkerMessage>::create(),
                std::make_shared<std::atomic<bool>>(false)};
      std::lock_guard lock(mutex);
      starts[id].push_back(s);
      return WorkerHandle(id, s.channel, s.finished);
    };
  }

  // Distinct ids started so far (safe while the pool runs on another thread).
  std::size_t ids_started() {
    std::lock_guard lock(mutex);
    return starts.size();
  }

  // The latest worker started with this id.
  Started& latest(std::size_t id) { return starts.at(id).back(); }

  // What that worker was sent so far, e.g. {"Start", "Session:abc", "Stop"}.
  std::vector<std::string> take(std::size_t id) {
    std::vector<std::string> out;
    while (auto m = latest(id).channel->try_recv()) {
      if (auto* changed = std::get_if<SessionChanged>(&*m)) {
        out.push_back("Session:" + changed->session_id.value_or("none"));
      } else {
        out.push_back(std::string(message_name(*m)));
      }
    }
    return out;
  }

  std::mutex mutex;
  std::map<std::size_t, std::vector<Started>> starts;
};

// Real workers whose transfers succeed with remote ids from 1 up, kept so that a test can wait
// for their end.
class RealWorkers {
 public:
  // A pool's settings that start them on these channels with `worker`'s settings.
  UploadActorSettings settings(const Sender<QueueMessage>& queue,
                               const Sender<MetricsMessage>& metrics, WorkerSettings worker) {
    UploadActorSettings s;
    s.database_ready = [] { return true; };
    s.worker_deps.transfer =
        [this](const TransferRequest&) -> std::expected<std::int64_t, std::string> {
      std::this_thread::sleep_for(1ms);
      const int remote = next_remote++;
      while (hold_from > 0 && remote >= hold_from && !released) std::this_thread::sleep_for(1ms);
      return remote;
    };
    s.worker_deps.get_token = [] { return std::expected<std::string, std::string>("tok"); };
    s.worker_deps.notify_single = [](std::string, std::string, std::string, std::uint64_t,
                                     std::string) {};
    s.worker_deps.notify_error = [](std::string, std::string, std::uint64_t, std::string,
                                    std::string) {};
    s.worker_deps.file_exists = [](const std::string&) { return true; };
    s.worker_deps.upload_finished = upload_finished;
    worker.idle_sleep = 1ms;
    s.worker = worker;
    s.spawn_worker = [this, queue, metrics, deps = s.worker_deps, worker](std::size_t id) {
      WorkerHandle handle = spawn_worker(id, queue, metrics, deps, worker);
      std::lock_guard lock(mutex_);
      started_.push_back(handle);
      return handle;
    };
    return s;
  }

  bool all_finished() {
    std::lock_guard lock(mutex_);
    return std::ranges::all_of(started_, [](const WorkerHandle& w) { return w.finished(); });
  }

  std::size_t started_count() {
    std::lock_guard lock(mutex_);
    return started_.size();
  }

  std::size_t finished_count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(started_, [](const WorkerHandle& w) { return w.finished(); }));
  }

  std::atomic<int> next_remote{1};
  // Transfers from this remote id on wait until released (0: none waits).
  std::atomic<int> hold_from{0};
  std::atomic<bool> released{false};
  std::function<void()> upload_finished;

 private:
  std::mutex mutex_;
  std::vector<WorkerHandle> started_;
};

class PoolTest : public test::QueueTest {
 protected:
  void SetUp() override {
    test::QueueTest::SetUp();
    previous_inhibitor = platform::set_sleep_inhibitor(inhibitor);
    modules::system::release_upload_power_assertion();  // whatever an earlier test left held
  }
  void TearDown() override {
    modules::system::release_upload_power_assertion();
    platform::set_sleep_inhibitor(previous_inhibitor);
    test::QueueTest::TearDown();
  }

  UploadActorSettings settings() {
    UploadActorSettings s;
    s.spawn_worker = workers.spawner();
    s.database_ready = [] { return true; };
    s.sleep = [](std::chrono::milliseconds) {};
    s.metrics_wait = 5ms;
    return s;
  }

  std::unique_ptr<PoolActor> make_pool(UploadActorSettings s) {
    return std::make_unique<PoolActor>(runtime::Channel<PoolMessage>::create(),
                                       runtime::Channel<QueueMessage>::create(), metrics,
                                       std::move(s));
  }
  std::unique_ptr<PoolActor> make_pool() { return make_pool(settings()); }

  std::int64_t open_sessions() {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM upload_sessions WHERE ended_at IS NULL");
  }

  std::shared_ptr<platform::RecordingSleepInhibitor> inhibitor =
      std::make_shared<platform::RecordingSleepInhibitor>();
  std::shared_ptr<platform::SleepInhibitor> previous_inhibitor;
  FakeWorkers workers;
  Sender<MetricsMessage> metrics = runtime::Channel<MetricsMessage>::create();
};

TEST_F(PoolTest, EachTickSizesThePoolFromWaitingAndUploadingRows) {
  struct Case {
    int pending, retrying, uploading, finished;
    std::size_t workers;
  };
  for (const Case c : {Case{0, 0, 0, 30, 2}, Case{5, 0, 0, 0, 2}, Case{3, 0, 3, 0, 3},
                       Case{0, 6, 0, 0, 3}, Case{0, 0, 21, 0, 5}, Case{10, 10, 31, 9, 10}}) {
    exec("DELETE FROM uploads");
    int n = 0;
    const auto rows = [&](int count, const std::string& status) {
      for (int i = 0; i < count; ++i) seed({.id = "u" + std::to_string(n++), .status = status});
    };
    rows(c.pending, "pending");
    rows(c.retrying, "retrying");
    rows(c.uploading, "uploading");
    rows(c.finished, "done");
    auto pool = make_pool();
    pool->tick();
    EXPECT_EQ(pool->current_workers(), c.workers) << c.pending << "/" << c.uploading;
    EXPECT_EQ(pool->worker_ids().size(), c.workers);
  }
}

TEST_F(PoolTest, AnUnreadableQueueCountsAsNoWork) {
  auto pool = make_pool();
  pool->scale_to(10);
  db.reset();
  test::LogCapture logs;
  pool->tick();
  EXPECT_EQ(pool->current_workers(), 2u);
  EXPECT_EQ(logs->matching("⚠️ [Pool] Erro ao obter tamanho da fila").size(), 1u);
}

TEST_F(PoolTest, ScalingDownStopsTheNewestWorkersAndDropsThemAtOnce) {
  auto pool = make_pool();
  pool->scale_to(10);
  pool->scale_to(3);
  EXPECT_EQ(pool->worker_ids(), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(pool->current_workers(), 3u);
  for (std::size_t id = 1; id <= 10; ++id) {
    const bool stopped = id > 3;
    const std::vector<std::string> expected =
        stopped ? std::vector<std::string>{"Start", "Stop"} : std::vector<std::string>{"Start"};
    EXPECT_EQ(workers.take(id), expected) << id;
    EXPECT_EQ(workers.latest(id).channel->closed(), stopped) << id;
  }

  // Worker 4 may still be finishing its job; the next worker gets its id and a channel of its own.
  pool->scale_to(4);
  EXPECT_EQ(workers.starts.at(4).size(), 2u);
  EXPECT_EQ(workers.take(4), std::vector<std::string>{"Start"});
  EXPECT_FALSE(workers.latest(4).channel->closed());
}

TEST_F(PoolTest, IdsOfFinishedWorkersAreGivenAgainOnlyAtTheEnd) {
  struct Case {
    std::size_t ends;
    std::vector<std::size_t> ids_after;
  };
  for (const Case& c : {Case{5, {1, 2, 3, 4, 5}}, Case{3, {1, 2, 4, 5, 6}}}) {
    workers.starts.clear();
    auto pool = make_pool();
    pool->scale_to(5);
    workers.latest(c.ends).finished->store(true);
    pool->cleanup_workers();
    EXPECT_EQ(pool->worker_ids().size(), 4u);
    EXPECT_TRUE(workers.latest(c.ends).channel->closed());
    pool->scale_to(5);
    EXPECT_EQ(pool->worker_ids(), c.ids_after) << c.ends;
  }
}

TEST_F(PoolTest, AWorkerWhoseChannelIsClosedAtStartIsListedButNotReached) {
  auto s = settings();
  s.spawn_worker = [this, inner = workers.spawner()](std::size_t id) {
    WorkerHandle handle = inner(id);
    if (id == 2) handle.sender()->close();
    return handle;
  };
  auto pool = make_pool(std::move(s));
  test::LogCapture logs;
  pool->scale_to(2);
  EXPECT_EQ(pool->worker_ids(), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(logs->matching("[Pool] Erro ao iniciar worker").size(), 1u);
  seed({.id = "u1"});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  EXPECT_EQ(workers.take(1), (std::vector<std::string>{"Start", "Session:" + *pool->session_id()}));
  EXPECT_TRUE(workers.take(2).empty());
}

TEST_F(PoolTest, AWorkerStartedDuringASessionGetsStartThenTheSessionId) {
  auto pool = make_pool();
  pool->scale_to(2);
  for (int i = 0; i < 6; ++i) seed({.id = "u" + std::to_string(i)});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  const std::string session = "Session:" + *pool->session_id();
  EXPECT_EQ(pool->worker_ids(), (std::vector<std::size_t>{1, 2, 3}));
  for (std::size_t id : {1u, 2u, 3u}) {
    EXPECT_EQ(workers.take(id), (std::vector<std::string>{"Start", session})) << id;
  }
  // The snapshot of the opening tick is the count before it resized.
  EXPECT_EQ(pool->session_snapshots(), (std::vector<std::size_t>{2}));
}

TEST_F(PoolTest, TheSessionAndOneInhibitionLastWhileRowsUploadThenCloseWithRequeueAndTotals) {
  auto pool = make_pool();
  pool->scale_to(2);
  pool->tick();
  EXPECT_FALSE(pool->session_id());
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_sessions"), 0);
  EXPECT_TRUE(inhibitor->acquired().empty());

  seed({.id = "a"});
  seed({.id = "b"});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  const std::string id = *pool->session_id();
  EXPECT_EQ(open_sessions(), 1);
  EXPECT_EQ(inhibitor->held().size(), 1u);

  // Claimed and in transfer: nothing waits, but the session and the inhibition stay.
  exec("UPDATE uploads SET status = 'uploading'");
  pool->tick();
  EXPECT_EQ(pool->session_id(), id);
  EXPECT_EQ(pool->session_snapshots(), (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(inhibitor->acquired().size(), 1u);
  EXPECT_TRUE(inhibitor->released().empty());

  exec(
      "INSERT INTO upload_metrics (upload_id, session_id, target_id, worker_id, file_name, "
      "file_size, upload_started_at, upload_completed_at, duration_ms, bytes_uploaded, "
      "speed_bytes_per_sec, status) VALUES ('a', ?, 't1', 1, 'a.jpg', 10, "
      "'2025-01-01 10:00:00', '2025-01-01 10:00:01', 1000, 10, 10.0, 'success')",
      {id});
  exec("UPDATE uploads SET status = 'done' WHERE id = 'a'");
  exec("UPDATE uploads SET status = 'failed', retries = 1, retryable_error = 1 WHERE id = 'b'");
  workers.take(1);
  test::LogCapture logs;
  pool->tick();

  EXPECT_FALSE(pool->session_id());
  EXPECT_TRUE(pool->session_snapshots().empty());
  EXPECT_EQ(open_sessions(), 0);
  EXPECT_EQ(scalar<std::string>("SELECT total_files_uploaded || '|' || min_workers || '|' || "
                                "max_workers FROM upload_sessions WHERE id = ?",
                                {id}),
            "1|2|2");
  EXPECT_EQ(status_of("b"), "pending");
  EXPECT_EQ(logs->matching("[Pool] 1 upload(s) falhado(s) reenfileirado(s)").size(), 1u);
  EXPECT_EQ(workers.take(1), std::vector<std::string>{"Session:none"});
  EXPECT_TRUE(inhibitor->held().empty());
  EXPECT_EQ(inhibitor->released().size(), 1u);

  // The requeued row is work again: a new session and a new inhibition.
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  EXPECT_NE(*pool->session_id(), id);
  EXPECT_EQ(inhibitor->acquired().size(), 2u);
  EXPECT_EQ(inhibitor->held().size(), 1u);
}

// Rows that failed retryably go back to the queue whenever a tick finds it drained, also when
// the busy stretch was too short for any tick to open a session.
TEST_F(PoolTest, ADrainedQueueRequeuesRetryableFailuresWithoutASession) {
  auto pool = make_pool();
  pool->scale_to(2);
  seed({.id = "again", .status = "failed", .retries = 1, .retryable_error = 1});
  seed({.id = "spent", .status = "failed", .retries = 5, .retryable_error = 1});
  seed({.id = "final", .status = "failed", .retries = 1, .retryable_error = 0});
  test::LogCapture logs;
  pool->tick();
  EXPECT_FALSE(pool->session_id());
  EXPECT_EQ(status_of("again"), "pending");
  EXPECT_EQ(status_of("spent"), "failed");
  EXPECT_EQ(status_of("final"), "failed");
  EXPECT_EQ(logs->matching("[Pool] 1 upload(s) falhado(s) reenfileirado(s)").size(), 1u);
  // The requeued row is work for the next tick.
  pool->tick();
  EXPECT_TRUE(pool->session_id());
}

// A drained queue gives the write-ahead log's space back; a reader in the way leaves that to the
// next quiet tick.
TEST_F(PoolTest, ADrainedQueueTruncatesTheWriteAheadLog) {
  const std::filesystem::path wal = db->file().string() + "-wal";
  const auto wal_size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  auto pool = make_pool();
  pool->scale_to(1);
  seed({.id = "a"});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  exec("UPDATE uploads SET status = 'done'");
  ASSERT_GT(wal_size(), 0u);

  auto reader = database::Connection::open(db->file());
  ASSERT_TRUE(reader);
  auto reading = reader->prepare("SELECT id FROM uploads");
  ASSERT_TRUE(reading);
  ASSERT_TRUE(reading->step());
  exec("UPDATE uploads SET updated_at = CURRENT_TIMESTAMP");  // past the reader's snapshot
  pool->tick();
  EXPECT_FALSE(pool->session_id());
  EXPECT_GT(wal_size(), 0u);

  reading->reset();
  pool->tick();
  EXPECT_EQ(wal_size(), 0u);
}

// While paused, waiting rows are no work: the pool asks the queue actor for its buffer back, and
// the session and the inhibition end as soon as the transfers in flight are done.
TEST_F(PoolTest, APauseEndsTheSessionAndTheInhibitionOnceTheTransfersAreDone) {
  std::atomic<bool> paused{false};
  auto s = settings();
  s.worker.paused = &paused;
  auto queue = runtime::Channel<QueueMessage>::create();
  PoolActor pool(runtime::Channel<PoolMessage>::create(), queue, metrics, s);
  pool.scale_to(2);
  for (int i = 0; i < 4; ++i) seed({.id = "w" + std::to_string(i)});
  seed({.id = "busy", .status = "uploading"});
  pool.tick();
  ASSERT_TRUE(pool.session_id());
  EXPECT_EQ(inhibitor->held().size(), 1u);
  EXPECT_EQ(queue->size(), 0u);

  paused = true;
  pool.tick();  // the upload in flight keeps both
  EXPECT_TRUE(pool.session_id());
  EXPECT_EQ(inhibitor->held().size(), 1u);
  EXPECT_EQ(queue->size(), 1u);  // ReturnBuffered, the only message the pool sends it

  exec("UPDATE uploads SET status = 'done' WHERE id = 'busy'");
  pool.tick();
  EXPECT_FALSE(pool.session_id());
  EXPECT_TRUE(inhibitor->held().empty());
  EXPECT_EQ(open_sessions(), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'"), 4);

  paused = false;
  pool.tick();
  EXPECT_TRUE(pool.session_id());
  EXPECT_EQ(inhibitor->held().size(), 1u);
}

// A session belongs to one database: after a user switch it is closed on the old one and the new
// database gets its own, which the workers are told together with its database.
TEST_F(PoolTest, AUserSwitchClosesTheSessionOnTheOldDatabaseAndOpensOneOnTheNew) {
  auto pool = make_pool();
  pool->scale_to(2);
  seed({.id = "a"});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  const std::string first = *pool->session_id();
  workers.take(1);

  auto other = test::UserDb::open("pool_other_user");
  ASSERT_TRUE(other.has_value()) << other.error();
  ASSERT_TRUE(other->conn()->execute(
      "INSERT INTO targets (id, type, name) VALUES ('t9', 'album', 'Outro')"));
  ASSERT_TRUE(other->conn()->execute(
      "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
      "VALUES ('b', 't9', 'b.jpg', '/b.jpg', 1, 'pending')"));
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  const std::string second = *pool->session_id();
  EXPECT_NE(second, first);
  EXPECT_EQ(open_sessions(), 0);  // the first user's database
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_sessions WHERE id = ? AND "
                                 "ended_at IS NOT NULL",
                                 {first}),
            1);
  EXPECT_EQ(other->texts("SELECT id FROM upload_sessions WHERE ended_at IS NULL"),
            std::vector<std::string>{second});
  EXPECT_EQ(workers.take(1), (std::vector<std::string>{"Session:none", "Session:" + second}));
  EXPECT_EQ(inhibitor->held().size(), 1u);
  EXPECT_EQ(inhibitor->acquired().size(), 2u);

  // The new session reaches the workers with its own database.
  auto& channel = workers.latest(2).channel;
  std::optional<SessionChanged> last;
  while (auto m = channel->try_recv()) {
    if (auto* changed = std::get_if<SessionChanged>(&*m)) last = *changed;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->session_id, second);
  EXPECT_EQ(last->pool, other->pool());
  database::set_global_pool(db->pool());
}

TEST_F(PoolTest, AFailedCloseStillClearsTheWorkersSessionAndTheRowIsResumedNextTime) {
  auto pool = make_pool();
  pool->scale_to(2);
  seed({.id = "a"});
  pool->tick();
  ASSERT_TRUE(pool->session_id());
  const std::string id = *pool->session_id();
  workers.take(1);

  exec("DELETE FROM uploads");
  exec("ALTER TABLE upload_metrics RENAME TO upload_metrics_away");
  test::LogCapture logs;
  pool->tick();
  EXPECT_FALSE(pool->session_id());
  EXPECT_EQ(workers.take(1), std::vector<std::string>{"Session:none"});
  EXPECT_EQ(logs->matching("[Pool] Erro ao encerrar sessão").size(), 1u);
  EXPECT_EQ(open_sessions(), 1);

  exec("ALTER TABLE upload_metrics_away RENAME TO upload_metrics");
  seed({.id = "b"});
  pool->tick();
  EXPECT_EQ(pool->session_id(), id);
}

TEST_F(PoolTest, LiveFiguresCapActiveUploadsAndTakeTheMetricsActorsTotals) {
  struct Case {
    bool metrics_answers;
    std::chrono::milliseconds since_creation;
    std::uint64_t total_sent;
    double files_per_min;
  };
  for (const Case c :
       {Case{true, 30s, 120, 240.0}, Case{true, 999ms, 120, 0.0}, Case{false, 30s, 0, 0.0}}) {
    exec("DELETE FROM uploads");
    for (int i = 0; i < 5; ++i) seed({.id = "u" + std::to_string(i), .status = "uploading"});
    auto now = std::chrono::steady_clock::now();
    auto s = settings();
    s.clock = [&now] { return now; };
    // The answering actor may be slow to start; the silent one is waited for only briefly.
    s.metrics_wait = c.metrics_answers ? 5s : 5ms;
    auto pool = make_pool(std::move(s));
    pool->scale_to(2);
    now += c.since_creation;

    std::jthread actor;
    if (c.metrics_answers) {
      actor = std::jthread([this] {
        auto message = metrics->recv();
        std::get<GetStats>(*message).reply.send(
            UploadStats{.total_uploads = 120, .total_bytes = 4096, .throughput_mbps = 1.5});
      });
    }
    const PoolMetrics m = pool->metrics();
    EXPECT_EQ(m.workers, 2u);
    EXPECT_EQ(m.active_now, 2u);
    EXPECT_EQ(m.total_sent, c.total_sent);
    EXPECT_EQ(m.total_bytes, c.metrics_answers ? 4096u : 0u);
    EXPECT_DOUBLE_EQ(m.throughput_mbps, c.metrics_answers ? 1.5 : 0.0);
    EXPECT_DOUBLE_EQ(m.files_per_min, c.files_per_min);
    EXPECT_EQ(m.max_workers_by_throughput, 100u);
    EXPECT_DOUBLE_EQ(m.throttle_factor, 1.0);
    while (metrics->try_recv()) {
    }
  }
}

TEST_F(PoolTest, RunAnswersOnlyAfterTheDatabaseWaitAndClosesOrphansBeforeTheFirstTick) {
  exec("INSERT INTO upload_sessions (id, started_at) VALUES ('old', '2025-01-01 10:00:00')");
  std::latch ready(1);
  auto s = settings();
  s.database_ready = [&ready] { return ready.try_wait(); };
  s.database_poll = 1ms;
  s.resize_interval = 1h;  // only the tick due at once
  auto receiver = runtime::Channel<PoolMessage>::create();
  PoolActor pool(receiver, runtime::Channel<QueueMessage>::create(), metrics, std::move(s));
  std::jthread thread([&pool] { pool.run(); });

  ASSERT_TRUE(test::eventually([&] { return workers.ids_started() == 2; }));
  auto [reply, answer] = runtime::oneshot<PoolMetrics>();
  receiver->send(GetMetrics{.reply = std::move(reply)});
  EXPECT_FALSE(answer.recv_for(20ms).has_value());
  EXPECT_EQ(open_sessions(), 1);

  ready.count_down();
  auto m = answer.recv_for(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->workers, 2u);
  EXPECT_EQ(open_sessions(), 0);
  receiver->close();
  thread.join();
  EXPECT_EQ(workers.ids_started(), 2u);
}

// Before any sign-in a signal's end must not wait for a database: the pool takes the end from
// behind the messages that wait for one, and its next look at the database is far away.
TEST_F(PoolTest, BeforeTheDatabaseTheProgramsEndIsAnsweredAtOnceAndOtherMessagesWait) {
  auto s = settings();
  s.database_ready = [] { return false; };
  s.database_poll = 1h;
  auto receiver = runtime::Channel<PoolMessage>::create();
  PoolActor pool(receiver, runtime::Channel<QueueMessage>::create(), metrics, std::move(s));
  std::jthread thread([&pool] { pool.run(); });
  ASSERT_TRUE(test::eventually([&] { return workers.ids_started() == 2; }));

  auto [figures, figures_answer] = runtime::oneshot<PoolMetrics>();
  receiver->send(GetMetrics{.reply = std::move(figures)});
  receiver->send(PendingRows{});
  auto [ended, ended_answer] = runtime::oneshot<bool>();
  receiver->send(EndForExit{.reply = std::move(ended)});
  EXPECT_EQ(ended_answer.recv_for(30s), true);
  thread.join();

  // The workers were told to stop; the other messages were never taken.
  for (std::size_t id : {1u, 2u})
    EXPECT_EQ(workers.take(id), (std::vector<std::string>{"Start", "Stop"}));
  EXPECT_EQ(receiver->size(), 2u);
  EXPECT_FALSE(figures_answer.recv_for(0ms).has_value());
}

TEST_F(PoolTest, RealWorkersDrainTheQueueAndLeaveNoSessionOpen) {
  for (int i = 0; i < 40; ++i) seed({.id = "u" + std::to_string(i)});
  auto queue = runtime::Channel<QueueMessage>::create();
  std::jthread queue_thread(
      [queue] { QueueActor(queue, QueueActorSettings{.wait_for_database = [] {}}).run(); });
  std::jthread metrics_thread(
      [this] { MetricsActor(metrics, std::chrono::steady_clock::now()).run(); });

  // The workers wait as for an initial scan until the pool's first session reached them, so
  // that every upload is recorded in a session.
  std::atomic<std::uint64_t> scans{1};
  RealWorkers real;
  UploadActorSettings s = real.settings(queue, metrics, WorkerSettings{.initial_scans = &scans});
  s.resize_interval = 5ms;
  auto receiver = runtime::Channel<PoolMessage>::create();
  PoolActor pool(receiver, queue, metrics, s);
  std::jthread pool_thread([&pool] { pool.run(); });

  EXPECT_TRUE(test::eventually([&] { return open_sessions() == 1; }));
  {
    // Answered once the tick that opened the session, and told the workers, has ended.
    auto [reply, answer] = runtime::oneshot<PoolMetrics>();
    EXPECT_TRUE(receiver->send(GetMetrics{.reply = std::move(reply)}));
    EXPECT_TRUE(answer.recv_for(30s).has_value());
  }
  scans = 0;

  EXPECT_TRUE(test::eventually([&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status <> 'done'") == 0 &&
           scalar<std::int64_t>("SELECT COUNT(*) FROM upload_metrics") == 40 &&
           open_sessions() == 0;
  }));
  EXPECT_EQ(real.next_remote.load(), 41);
  // Every upload is recorded in a session; a metric written after the last tick's close is not
  // in that session's totals, so the totals count at most all of them.
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_metrics m JOIN upload_sessions s "
                                 "ON s.id = m.session_id WHERE m.status = 'success'"),
            40);
  const auto totals = scalar<std::int64_t>("SELECT SUM(total_files_uploaded) FROM upload_sessions");
  EXPECT_GT(totals, 0);
  EXPECT_LE(totals, 40);

  receiver->close();
  pool_thread.join();
  // The pool's end stops no worker; stopping them is the test's own clean-up.
  pool.scale_to(0);
  EXPECT_TRUE(test::eventually([&] { return real.all_finished(); }));
  EXPECT_EQ(database::repositories::queue::held_uploads::count(), 0u);
  queue->close();
  metrics->close();
}

// A long run gives memory back every few finished uploads while the queue is still busy, and
// once more when it drains, after the workers the drain stopped have ended.
TEST_F(PoolTest, MemoryIsGivenBackEveryFewFinishedUploadsAndAtTheDrain) {
  for (int i = 0; i < 12; ++i) seed({.id = "m" + std::to_string(i)});
  auto queue = runtime::Channel<QueueMessage>::create();
  std::jthread queue_thread(
      [queue] { QueueActor(queue, QueueActorSettings{.wait_for_database = [] {}}).run(); });
  std::jthread metrics_thread(
      [this] { MetricsActor(metrics, std::chrono::steady_clock::now()).run(); });

  auto receiver = runtime::Channel<PoolMessage>::create();
  RealWorkers real;
  real.upload_finished = completion_counter(receiver, 5);
  real.hold_from = 11;  // the last two keep the queue busy
  UploadActorSettings s = real.settings(queue, metrics, WorkerSettings{});
  s.resize_interval = 5ms;
  std::atomic<int> returns{0};
  std::atomic<std::size_t> ended_at_drain_return{0};
  s.give_memory_back = [&] {
    if (returns.load() == 2) ended_at_drain_return = real.finished_count();
    ++returns;
  };
  PoolActor pool(receiver, queue, metrics, s);
  std::jthread pool_thread([&pool] { pool.run(); });

  EXPECT_TRUE(test::eventually([&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == 10;
  }));
  EXPECT_TRUE(test::eventually([&] { return returns.load() == 2; })) << returns.load();
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'uploading'"), 2);
  real.released = true;
  EXPECT_TRUE(test::eventually([&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status <> 'done'") == 0 &&
           returns.load() == 3;
  })) << returns.load();

  receiver->close();
  pool_thread.join();
  const std::size_t kept = pool.worker_ids().size();
  ASSERT_GT(real.started_count(), kept);
  EXPECT_EQ(ended_at_drain_return.load(), real.started_count() - kept);
  pool.scale_to(0);
  EXPECT_TRUE(test::eventually([&] { return real.all_finished(); }));
  queue->close();
  metrics->close();
}

// After an idle start, rows that turn pending are claimed on their producer's word, although
// the queue's clock never moves past its back-off window, and every upload lands in the session
// the pool opened on that word before the claim. A word while paused is not taken.
TEST_F(PoolTest, NewPendingRowsAreClaimedAtOnceInTheSessionOpenedOnTheirWord) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "f" + std::to_string(i);
    // Not retried by the drained queue on its own: only the retry command moves them.
    seed({.id = id, .status = "failed", .retryable_error = 0});
    (i < 10 ? first : second).push_back(id);
  }
  test::LogCapture logs;
  std::atomic<bool> paused{false};
  auto queue = runtime::Channel<QueueMessage>::create();
  const auto frozen = std::chrono::steady_clock::now();
  std::jthread queue_thread([&] {
    QueueActor(queue, QueueActorSettings{.clock = [frozen] { return frozen; },
                                         .wait_for_database = [] {},
                                         .paused = &paused})
        .run();
  });
  std::jthread metrics_thread(
      [this] { MetricsActor(metrics, std::chrono::steady_clock::now()).run(); });

  RealWorkers real;
  UploadActorSettings s = real.settings(queue, metrics, WorkerSettings{.paused = &paused});
  s.resize_interval = 1h;  // one tick at the start: only the word can open the session
  auto receiver = runtime::Channel<PoolMessage>::create();
  PoolActor pool(receiver, queue, metrics, s);
  std::jthread pool_thread([&pool] { pool.run(); });
  const auto pool_caught_up = [&] {
    auto [reply, answer] = runtime::oneshot<PoolMetrics>();
    EXPECT_TRUE(receiver->send(GetMetrics{.reply = std::move(reply)}));
    EXPECT_TRUE(answer.recv_for(30s).has_value());
  };
  const auto pending = [&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status = 'pending'");
  };

  // The start's tick first: run after the rows below, it would open the session itself.
  pool_caught_up();
  // Idle: the workers' first claims find nothing and open a window.
  ASSERT_TRUE(test::eventually(
      [&] { return !logs->matching("[Queue] Fila vazia - próximo refill em 10s").empty(); }));

  paused = true;
  ASSERT_TRUE(database::repositories::uploads_pagination::retry_uploads_batch(first));
  pool_caught_up();
  paused = false;
  logs->clear();
  {
    // Asked as a worker asks: the window still holds. The workers themselves wait for the
    // queue's word, which the word while paused was not.
    auto [reply, answer] = runtime::oneshot<NextAnswer>();
    ASSERT_TRUE(queue->send(NextUpload{.worker_id = 99, .reply = std::move(reply)}));
    auto got = answer.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->row.has_value());
  }
  // Its answer and the top-up after it, both inside the window.
  EXPECT_TRUE(test::eventually(
      [&] { return logs->matching("[Queue] Dentro do backoff - pulando refill").size() >= 2; }));
  EXPECT_EQ(pending(), 10);
  EXPECT_EQ(open_sessions(), 0);

  ASSERT_TRUE(database::repositories::uploads_pagination::retry_uploads_batch(second));
  EXPECT_TRUE(test::eventually([&] {
    return scalar<std::int64_t>("SELECT COUNT(*) FROM uploads WHERE status <> 'done'") == 0 &&
           scalar<std::int64_t>("SELECT COUNT(*) FROM upload_metrics") == 20;
  }));
  EXPECT_EQ(real.next_remote.load(), 21);
  EXPECT_EQ(open_sessions(), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM upload_metrics m JOIN upload_sessions s "
                                 "ON s.id = m.session_id WHERE m.status = 'success'"),
            20);

  receiver->close();
  pool_thread.join();
  pool.scale_to(0);
  EXPECT_TRUE(test::eventually([&] { return real.all_finished(); }));
  queue->close();
  metrics->close();
}

}  // namespace
}  // namespace tovrel::actors::upload
