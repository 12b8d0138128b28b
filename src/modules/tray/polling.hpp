#pragma once
// The tray's live figures: once a database exists, a task gathers the statistics every second
// and, when something visible changed or uploads run, redraws the tray and sends the figures to
// the interface as "tray:stats-updated"; never within 5 whole seconds of a tray interaction.
// The queue is counted again only when it may have changed: a commit of ours changed its rows,
// workers were in a transfer, another user's database was published, or kRecountTicks ticks
// went by; with nothing queued the pool is not asked either.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "database/connection.hpp"
#include "database/pending_signal.hpp"
#include "modules/tray/menu.hpp"
#include "modules/tray/metrics.hpp"

namespace tovrel::modules::tray {

inline constexpr std::int64_t kInteractionHoldSeconds = 5;
// Rows written by another process show after at most this many.
inline constexpr int kRecountTicks = 30;

// What one tick compares.
struct TickFacts {
  std::int64_t total_in_queue = 0;
  std::uint64_t active_now = 0;
  bool paused = false;
  std::int64_t last_queue_count = -1;
  bool last_paused = false;
  std::uint64_t locale_version = 0;
  std::uint64_t drawn_locale_version = 0;
  std::int64_t now = 0;  // Unix seconds
  std::int64_t last_interaction = 0;
};

enum class TickDecision { nothing_to_show, held, redraw };

TickDecision decide_tick(const TickFacts& facts);

struct PollingSettings {
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds database_wait{1000};
  std::function<std::int64_t()> unix_now;  // unix_seconds_now when empty
  // collect_metrics_async when empty; the settings carry the counts the tick knows.
  std::function<TrayStats(const CollectSettings&)> collect;
};

class TrayPoller {
 public:
  explicit TrayPoller(PollingSettings settings = {});

  // Waits for a database pool and draws once with the basic figures.
  // False when stopped first.
  bool start(std::stop_token stop);
  // One gathering; redraws and emits when the decision says so.
  TickDecision tick();
  // start, then a tick every interval (the first at once) until stopped.
  void run(std::stop_token stop);

 private:
  PollingSettings settings_;
  std::uint64_t drawn_locale_version_ = 0;
  std::shared_ptr<std::atomic<bool>> rows_signalled_ = std::make_shared<std::atomic<bool>>(false);
  database::PendingSubscription rows_subscription_;
  std::optional<QueueCounts> counted_;
  std::weak_ptr<database::Pool> counted_pool_;  // whose database was counted
  std::uint64_t last_active_ = 0;
  int ticks_since_count_ = 0;
};

// Starts the polling task for the life of the process.
void spawn_tray_polling_task(PollingSettings settings = {});

}  // namespace tovrel::modules::tray
