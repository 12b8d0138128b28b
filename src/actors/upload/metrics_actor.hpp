#pragma once
// Live upload figures for the life of the process: completed uploads, their bytes, and the
// average throughput since the actor started.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "actors/channels.hpp"
#include "actors/upload/messages.hpp"
#include "runtime/clock.hpp"

namespace tovrel::actors::upload {

class MetricsActor {
 public:
  MetricsActor(Sender<MetricsMessage> receiver, std::chrono::steady_clock::time_point started,
               runtime::MonotonicClock clock = runtime::steady_now);

  // Applies messages in arrival order until the channel is closed.
  void run();
  // One message (the run loop's body).
  void handle(MetricsMessage message);
  UploadStats stats() const;

 private:
  Sender<MetricsMessage> receiver_;
  std::chrono::steady_clock::time_point started_;
  runtime::MonotonicClock clock_;
  std::atomic<std::uint64_t> total_uploads_{0};
  std::atomic<std::uint64_t> total_bytes_{0};
};

}  // namespace tovrel::actors::upload
