#pragma once
// The pool of upload workers: sized from the work in the queue on every tick, it also opens and
// closes the upload sessions (with the sleep-prevention assertion) as the queue turns busy and
// quiet, and answers the tray's request for live figures.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actors/channels.hpp"
#include "actors/upload/messages.hpp"
#include "actors/upload/queue_actor.hpp"
#include "actors/upload/worker_actor.hpp"
#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::actors::upload {

inline constexpr std::size_t kMinWorkers = 2;
inline constexpr std::size_t kMaxWorkers = 100;
// Retryable failures go back to the queue at a session's close, and on every tick that finds the
// queue drained, while below this many attempts.
inline constexpr std::int32_t kSessionRequeueMaxRetries = 5;

// Finished uploads between two returns of memory while the queue is busy.
inline constexpr std::uint64_t kCompletionsPerMemoryReturn = 2000;

// A worker's upload_finished that sends the pool ReturnMemory after every `every` uploads of
// all the workers it is given to.
std::function<void()> completion_counter(Sender<PoolMessage> pool, std::uint64_t every);

// Starts one worker with the given id and answers its handle.
using WorkerSpawner = std::function<WorkerHandle(std::size_t worker_id)>;

// What the upload actors are started with; the defaults are the running system's.
struct UploadActorSettings {
  std::chrono::milliseconds resize_interval{3000};
  std::chrono::milliseconds metrics_wait{100};
  runtime::MonotonicClock clock = runtime::steady_now;
  // Whether the user's database is ready, asked every `database_poll` until it is (the pool
  // answers only the program's end meanwhile).
  std::function<bool()> database_ready = [] { return database::database_ready(); };
  std::chrono::milliseconds database_poll{database::READY_POLL_INTERVAL};
  std::function<std::string()> now_text{};        // UTC "%Y-%m-%d %H:%M:%S" when empty
  runtime::SleepFn sleep = runtime::sleep_plain;  // waits of the requeue's write retry
  // Empty: real workers on threads of their own, built from the two members below.
  WorkerSpawner spawn_worker{};
  WorkerDeps worker_deps{};
  WorkerSettings worker{};
  QueueActorSettings queue{};
  // Gives memory back (at the queue's drain, and on ReturnMemory). Empty: idle database
  // connections' page caches and the allocator's free heap.
  std::function<void()> give_memory_back{};
};

// Workers for an amount of work (waiting plus uploading rows), within kMinWorkers..kMaxWorkers.
std::size_t target_workers(std::uint64_t work);

class PoolActor {
 public:
  PoolActor(Sender<PoolMessage> receiver, Sender<QueueMessage> queue_sender,
            Sender<MetricsMessage> metrics_sender, UploadActorSettings settings = {});
  // The default spawner refers to this object.
  PoolActor(const PoolActor&) = delete;
  PoolActor& operator=(const PoolActor&) = delete;

  // Starts the first workers, waits for the database (ending at once on EndForExit; other
  // messages wait in the channel), closes the sessions an earlier run left open, then handles
  // ticks and messages until the channel is closed and drained.
  void run();

  // The loop's steps, one at a time on the caller's thread.
  void tick();
  void handle(PoolMessage message);
  void auto_scale(std::uint64_t work);
  void cleanup_workers();
  void scale_to(std::size_t target);
  PoolMetrics metrics();
  void handle_queue_transition(bool empty);
  void close_orphan_sessions();
  void return_orphaned_rows();
  // New pending rows: the session opened if none is, then the queue told to end its back-off.
  void pending_rows();
  // The program is ending (EndForExit): session closed, inhibition released, workers stopped;
  // run() returns after it.
  void end_for_exit();

  std::size_t current_workers() const { return current_workers_; }
  // Ids of the live handles, in start order. For the tests: defined in tests/support/actors,
  // never in the program.
  std::vector<std::size_t> worker_ids() const;
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::vector<std::size_t>& session_snapshots() const { return snapshots_; }

 private:
  // False when the program ended (or the channel closed) before the database was ready.
  bool await_database();
  void start_worker(std::size_t id);
  bool paused() const;
  void start_upload_session();
  // Closes the current session on its own database; true when it also ran the requeue.
  bool end_upload_session(bool requeue);
  void requeue_drained_failures();
  void truncate_write_ahead_log();
  void give_memory_back();
  void give_memory_back_after_drain();
  void broadcast_session_id(const std::optional<std::string>& id);
  std::string now_text() const;

  Sender<PoolMessage> receiver_;
  Sender<QueueMessage> queue_sender_;
  Sender<MetricsMessage> metrics_sender_;
  UploadActorSettings settings_;
  WorkerSpawner spawner_;
  std::vector<WorkerHandle> handles_;
  std::map<std::size_t, Sender<WorkerMessage>> senders_;
  std::size_t current_workers_ = 1;
  bool queue_was_empty_ = true;
  bool log_truncation_due_ = false;  // drained, log not yet truncated
  // Drained: memory goes back once the workers the drain stopped have ended and freed theirs.
  bool memory_return_due_ = false;
  std::chrono::steady_clock::time_point drained_at_;
  std::vector<WorkerHandle> stopping_;  // told to stop, not yet ended
  bool ended_ = false;
  std::optional<std::string> session_id_;
  database::PoolHandle session_pool_;  // the database the session was opened on
  std::vector<std::size_t> snapshots_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<std::atomic<bool>> pending_word_queued_;  // a PendingRows waits in the channel
};

}  // namespace tovrel::actors::upload
