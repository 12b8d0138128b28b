/*
 * Gathers the figures the tray displays and converts them to JSON for the interface.
 * collect_metrics_async refreshes the system samples, takes the queue counts from the caller or
 * the database, then asks the worker pool; if that fails, basic_with fills in fixed pool figures
 * around the same counts. The function that reaches the pool is process-wide state behind a mutex,
 * installed by set_process_pool.
 */
#include "modules/tray/metrics.hpp"

#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "database/repositories/monitor_stats.hpp"
#include "modules/system/metrics.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::tray {
namespace {

constexpr std::string_view kTarget = "app::modules::tray::metrics";
constexpr std::string_view kNoActorsText = "Actor system não inicializado.";

// A failed query yields zeros, which look the same as an empty queue. With 2 sending and 3 waiting
// the result is total 5, waiting 3.
QueueCounts queue_counts() {
  auto active = database::repositories::get_all_active_uploads();
  if (!active) return {};
  return {active->sending + active->waiting, active->waiting};
}

TrayStats basic_with(QueueCounts counts) {
  TrayStats s;
  s.total_in_queue = counts.total;
  s.pending_count = counts.waiting;
  s.workers = 2;
  // The shared samples are integers in hundredths of a percent: 1234 becomes 12.34.
  s.cpu_usage = static_cast<double>(system::CPU_USAGE.load()) / 100.0;
  s.ram_usage = static_cast<double>(system::RAM_USAGE.load()) / 100.0;
  s.max_workers_by_throughput = 100;
  s.throttle_factor = 1.0;
  return s;
}

struct ProcessPool {
  std::mutex mutex;
  AskPoolFn ask;
};
ProcessPool& process_pool() {
  // Allocated once and never deleted, so the mutex stays valid for threads still running during
  // static destruction.
  static auto* pool = new ProcessPool();
  return *pool;
}

std::expected<PoolMetrics, std::string> ask_pool(const CollectSettings& settings) {
  AskPoolFn ask = settings.ask_pool;
  if (!ask) {
    std::lock_guard lock(process_pool().mutex);
    ask = process_pool().ask;
  }
  // No actors yet: the basic figures, without a word.
  if (!ask) return std::unexpected(std::string(kNoActorsText));
  // Called on a copy with the lock already released: the call may take the whole wait, and holding
  // the mutex would block set_process_pool and other collectors meanwhile.
  return ask(settings.pool_wait);
}

// JSON has no notation for NaN or infinity.
nlohmann::json number_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

// An empty function removes the pool again, and later collections fall back to the basic figures.
void set_process_pool(AskPoolFn ask) {
  std::lock_guard lock(process_pool().mutex);
  process_pool().ask = std::move(ask);
}

TrayStats basic_stats() { return basic_with(queue_counts()); }

TrayStats collect_metrics_async(const CollectSettings& settings) {
  system::update_system_metrics();
  const auto counts = settings.known_counts ? *settings.known_counts : queue_counts();
  auto pool = ask_pool(settings);
  if (!pool) {
    const auto& why = pool.error();
    // Silence depends on the error's wording: kNoActorsText contains the first phrase, so
    // rewording it would log a line at each collection before the actors start. Other errors are
    // logged.
    if (why.find("não inicializado") == std::string::npos &&
        why.find("não disponível") == std::string::npos) {
      telemetry::debug(kTarget, "[Tray] - fallback para métricas básicas: " + why);
    }
    return basic_with(counts);
  }
  // Only the two counts come from the queue; CPU and memory are the pool's own readings here, not
  // the shared samples.
  TrayStats s;
  s.total_in_queue = counts.total;
  s.pending_count = counts.waiting;
  s.workers = pool->workers;
  s.active_now = pool->active_now;
  s.throughput_mbps = pool->throughput_mbps;
  s.files_per_min = pool->files_per_min;
  s.total_sent = pool->total_sent;
  s.total_bytes = pool->total_bytes;
  s.cpu_usage = pool->cpu_usage;
  s.ram_usage = pool->ram_usage;
  s.max_workers_by_throughput = pool->max_workers_by_throughput;
  s.throttle_factor = pool->throttle_factor;
  return s;
}

nlohmann::ordered_json stats_json(const TrayStats& s, bool paused) {
  nlohmann::json out = nlohmann::json::object();
  out["total_in_queue"] = s.total_in_queue;
  out["pending_count"] = s.pending_count;
  out["workers"] = static_cast<std::uint64_t>(s.workers);
  out["active_now"] = s.active_now;
  out["throughput_mbps"] = number_or_null(s.throughput_mbps);
  out["files_per_min"] = number_or_null(s.files_per_min);
  out["total_sent"] = s.total_sent;
  out["total_bytes"] = s.total_bytes;
  out["cpu_usage"] = number_or_null(s.cpu_usage);
  out["ram_usage"] = number_or_null(s.ram_usage);
  out["max_workers_by_throughput"] = static_cast<std::uint64_t>(s.max_workers_by_throughput);
  out["throttle_factor"] = number_or_null(s.throttle_factor);
  out["is_paused"] = paused;
  // The object map iterates its keys sorted; the ordered copy keeps that order on the wire.
  nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
  for (const auto& [key, value] : out.items()) sorted[key] = value;
  return sorted;
}

}  // namespace tovrel::modules::tray
