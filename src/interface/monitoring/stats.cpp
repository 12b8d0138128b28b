/*
 * Answers the monitoring statistics by passing each request to the repository and turning its
 * error into an application error. The two counter reads share one timer, which runs the read,
 * logs how long it took at debug level and only then looks at the outcome. The per-target list
 * goes to the repository without the timer. No state is kept between calls.
 */
#include "interface/monitoring/stats.hpp"

#include <chrono>
#include <utility>

#include "interface/monitoring/timing.hpp"
#include "runtime/clock.hpp"
#include "telemetry/log.hpp"

namespace tovrel::interface::monitoring {
namespace {

namespace repo = database::repositories;

constexpr std::string_view kTarget = "app::interface::monitoring::stats";

// Runs the read and logs its duration, whatever its outcome.
template <class F>
std::expected<repo::MonitorStats, shared::AppError> timed(std::string_view command,
                                                          std::vector<telemetry::Field> fields,
                                                          F&& read) {
  const auto start = std::chrono::steady_clock::now();
  auto stats = read();
  const std::uint64_t elapsed = runtime::whole_ms(std::chrono::steady_clock::now() - start);
  fields.emplace_back("elapsed_ms", elapsed);
  // An elapsed time of exactly 100 still logs the done message; 101 is the first value that logs
  // the slow one.
  telemetry::log(telemetry::Level::Debug, kTarget, timing_message(command, elapsed, kSlowStatsMs),
                 std::move(fields));
  if (!stats) return std::unexpected(shared::AppError::database(std::move(stats.error())));
  return *stats;
}

}  // namespace

std::expected<repo::MonitorStats, shared::AppError> get_all_monitor_stats() {
  telemetry::debug(kTarget, "[Interface] - obtendo estatísticas globais de monitoramento");
  return timed("get_all_monitor_stats", {}, [] { return repo::get_all_monitor_stats(); });
}

std::expected<repo::MonitorStats, shared::AppError> get_monitor_stats(
    const std::string& target_id) {
  telemetry::debug(kTarget, "Obtendo estatísticas do monitoramento", {{"target_id", target_id}});
  // Capturing target_id by reference holds because timed runs the read before it returns.
  return timed("get_monitor_stats", {{"target_id", target_id}},
               [&] { return repo::get_monitor_stats(target_id); });
}

std::expected<std::vector<repo::TargetStats>, shared::AppError> get_targets_stats(
    const std::vector<std::string>& target_ids) {
  auto stats = repo::get_targets_stats(target_ids);
  if (!stats) return std::unexpected(shared::AppError::database(std::move(stats.error())));
  return std::move(*stats);
}

}  // namespace tovrel::interface::monitoring
