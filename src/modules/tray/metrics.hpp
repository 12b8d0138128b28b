#pragma once
// The tray's figures: the queue counts from the database and the live figures of the worker
// pool, with the basic figures standing in when the pool does not answer in time; and the
// object the interface receives them as.
#include <chrono>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "actors/registry.hpp"
#include "modules/tray/menu.hpp"

namespace tovrel::modules::tray {

inline constexpr std::chrono::milliseconds kPoolMetricsWait{100};

// Rows uploading and rows waiting.
struct QueueCounts {
  std::int64_t total = 0;
  std::int64_t waiting = 0;
};

struct CollectSettings {
  std::chrono::milliseconds pool_wait = kPoolMetricsWait;
  // The registry the pool is reached through; the process-wide one when null.
  const actors::RegistryCell* registry = nullptr;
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
