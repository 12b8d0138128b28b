#pragma once
// The tray's figures: the queue counts from the database and the live figures of the worker
// pool, with the basic figures standing in when the pool does not answer in time; and the
// object the interface receives them as.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "modules/tray/menu.hpp"

namespace tovrel::modules::tray {

inline constexpr std::chrono::milliseconds kPoolMetricsWait{100};

// Rows uploading and rows waiting.
struct QueueCounts {
  std::int64_t total = 0;
  std::int64_t waiting = 0;
};

// The worker pool's live figures, in the order the tray reads them.
struct PoolMetrics {
  std::size_t workers = 0;
  std::size_t active_now = 0;  // rows in 'uploading', at most `workers`
  std::uint64_t total_sent = 0;
  std::uint64_t total_bytes = 0;
  double files_per_min = 0.0;
  double throughput_mbps = 0.0;  // MiB/s
  double cpu_usage = 0.0;        // percent
  double ram_usage = 0.0;        // percent
  std::size_t max_workers_by_throughput = 0;
  double throttle_factor = 1.0;

  bool operator==(const PoolMetrics&) const = default;
};

// Asks the worker pool for its figures, waiting at most `wait`; the upload actors above this
// layer answer it.
using AskPoolFn =
    std::function<std::expected<PoolMetrics, std::string>(std::chrono::milliseconds wait)>;

// The process-wide pool, set when the actors start. Unset, the basic figures stand in.
void set_process_pool(AskPoolFn ask);

struct CollectSettings {
  std::chrono::milliseconds pool_wait = kPoolMetricsWait;
  // How the pool is asked; the process-wide one when empty.
  AskPoolFn ask_pool{};
  // Counts known to be current, used instead of counting the queue again.
  std::optional<QueueCounts> known_counts = std::nullopt;
};

// The queue counts (0 and 0 when they cannot be read) with the basic pool figures: 2 workers,
// nothing active or sent, the latest CPU and memory samples, cap 100, factor 1.0.
TrayStats basic_stats();

// Samples CPU and memory, counts the queue and asks the pool, waiting at most
// `settings.pool_wait` for it. Never fails.
TrayStats collect_metrics_async(const CollectSettings& settings = {});

// The 13-key object of "tray:stats-updated" and `get_tray_stats`: keys sorted, figures that are
// not finite as null.
nlohmann::ordered_json stats_json(const TrayStats& stats, bool paused);

}  // namespace tovrel::modules::tray
