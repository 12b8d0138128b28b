#pragma once
// The messages of the upload actors: requests to the queue actor, control of one worker,
// reports to and questions of the metrics actor, and the tray's question to the pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "actors/channels.hpp"
#include "database/connection.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "modules/tray/metrics.hpp"
#include "runtime/oneshot.hpp"

namespace tovrel::actors::upload {

using database::repositories::queue::PendingUpload;

// A handed-out row with the pool of the database it was claimed from.
struct ClaimedUpload {
  PendingUpload upload;
  database::PoolHandle pool;
  std::chrono::steady_clock::time_point claimed_at = std::chrono::steady_clock::now();
};

struct Start {
  static constexpr const char* kName = "Start";
};
struct Stop {
  static constexpr const char* kName = "Stop";
};
struct SessionChanged {
  static constexpr const char* kName = "SessionChanged";
  std::optional<std::string> session_id;
  database::PoolHandle pool;  // the database the session belongs to
};
// The queue actor's word to a worker it told to wait: a row may be claimable now.
struct Wake {
  static constexpr const char* kName = "Wake";
};
using WorkerMessage = std::variant<Start, Stop, SessionChanged, Wake>;

// The queue's answer: a row, or none; with none, `word_promised` says the asker need not ask
// again before the queue sends it Wake (new rows, the back-off window's end, a pause).
struct NextAnswer {
  NextAnswer(std::optional<ClaimedUpload> row = std::nullopt, bool word_promised = false)
      : row(std::move(row)), word_promised(word_promised) {}
  std::optional<ClaimedUpload> row;
  bool word_promised;
};

struct NextUpload {
  static constexpr const char* kName = "NextUpload";
  std::size_t worker_id = 0;
  runtime::OneShotSender<NextAnswer> reply;
  // The asker's own channel, which a promised Wake is sent to; none: no promise is made.
  actors::Sender<WorkerMessage> wake{};
};
// Sent by the pool on its ticks while uploads are paused: the buffered rows go back to the queue.
struct ReturnBuffered {
  static constexpr const char* kName = "ReturnBuffered";
};
// New pending rows, passed on by the pool once it has opened the session they belong to: an
// open back-off window ends (unless paused).
struct PendingRows {
  static constexpr const char* kName = "PendingRows";
};
using QueueMessage = std::variant<NextUpload, ReturnBuffered, PendingRows>;

struct UploadStats {
  std::uint64_t total_uploads = 0;
  std::uint64_t total_bytes = 0;
  double throughput_mbps = 0.0;
};

struct UploadCompleted {
  static constexpr const char* kName = "UploadCompleted";
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;
};
struct GetStats {
  static constexpr const char* kName = "GetStats";
  runtime::OneShotSender<UploadStats> reply;
};
using MetricsMessage = std::variant<UploadCompleted, GetStats>;

// The pool's live figures: the record the tray reads them in.
using PoolMetrics = modules::tray::PoolMetrics;

struct GetMetrics {
  static constexpr const char* kName = "GetMetrics";
  runtime::OneShotSender<PoolMetrics> reply;
};
// The program is ending: the pool closes its session, gives back the sleep inhibition, stops
// its workers and answers; then it ends. Uploads in flight stay for the next start's recovery.
struct EndForExit {
  static constexpr const char* kName = "EndForExit";
  runtime::OneShotSender<bool> reply;
};
// Another kCompletionsPerMemoryReturn uploads have finished: a long run gives back what it
// freed without waiting for the queue to drain.
struct ReturnMemory {
  static constexpr const char* kName = "ReturnMemory";
};
using PoolMessage = std::variant<GetMetrics, PendingRows, EndForExit, ReturnMemory>;

}  // namespace tovrel::actors::upload
