#pragma once
// The messages of the upload actors: requests to the queue actor, control of one worker, and
// reports to and questions of the metrics actor.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "database/connection.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "runtime/oneshot.hpp"

namespace tovrel::actors::upload {

using database::repositories::queue::PendingUpload;

// A handed-out row with the pool of the database it was claimed from.
struct ClaimedUpload {
  PendingUpload upload;
  database::PoolHandle pool;
};

struct NextUpload {
  static constexpr const char* kName = "NextUpload";
  std::size_t worker_id = 0;
  runtime::OneShotSender<std::optional<ClaimedUpload>> reply;
};
using QueueMessage = std::variant<NextUpload>;

struct Start {
  static constexpr const char* kName = "Start";
};
struct Stop {
  static constexpr const char* kName = "Stop";
};
struct SessionChanged {
  static constexpr const char* kName = "SessionChanged";
  std::optional<std::string> session_id;
};
using WorkerMessage = std::variant<Start, Stop, SessionChanged>;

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

}  // namespace tovrel::actors::upload
