/*
 * Keeps running totals of finished uploads, fed by one channel, and answers requests for them. The
 * run loop handles one message at a time, so a reply counts the completions queued before its
 * request.
 */
#include "actors/upload/metrics_actor.hpp"

#include <utility>

#include "telemetry/log.hpp"

namespace tovrel::actors::upload {

namespace {
constexpr std::string_view kTarget = "app::actors::upload::metrics_actor";
}

MetricsActor::MetricsActor(Sender<MetricsMessage> receiver,
                           std::chrono::steady_clock::time_point started,
                           runtime::MonotonicClock clock)
    : receiver_(std::move(receiver)), started_(started), clock_(std::move(clock)) {}

void MetricsActor::run() {
  while (auto message = receiver_->recv()) handle(std::move(*message));
}

void MetricsActor::handle(MetricsMessage message) {
  if (auto* done = std::get_if<UploadCompleted>(&message)) {
    total_uploads_.fetch_add(1);
    total_bytes_.fetch_add(done->bytes);
    // The duration is only traced; the throughput uses time since the start, so idle stretches
    // lower it.
    telemetry::trace(
        kTarget, "[Metrics] Upload registrado",
        {{"bytes", done->bytes}, {"duration_ms", done->duration_ms}, {"target", "upload.metrics"}});
    return;
  }
  // A requester that stopped waiting loses the answer.
  (void)std::get<GetStats>(message).reply.send(stats());
}

UploadStats MetricsActor::stats() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(clock_() - started_).count();
  UploadStats out{.total_uploads = total_uploads_.load(), .total_bytes = total_bytes_.load()};
  // Elapsed time is cut to whole seconds, so the first second reports 0.0 instead of dividing by
  // zero. 10485760 bytes after 5.9 s give 10 / 5 = 2.0.
  if (elapsed >= 1) {
    out.throughput_mbps =
        static_cast<double>(out.total_bytes) / 1048576.0 / static_cast<double>(elapsed);
  }
  return out;
}

}  // namespace tovrel::actors::upload
