/*
 * Gives each monitoring phase its word and sends progress events to the interface. The two are
 * independent: the emitter takes the phase as text, so a caller may pass phase_word's result.
 */
#include "actors/monitoring/messages.hpp"

#include <exception>

namespace tovrel::actors::monitoring {

// The views point to string literals, so they stay valid for the whole run.
std::string_view phase_word(MonitoringPhase phase) {
  switch (phase) {
    case MonitoringPhase::Idle: return "idle";
    case MonitoringPhase::Syncing: return "syncing";
    case MonitoringPhase::Scanning: return "scanning";
    case MonitoringPhase::Watching: return "watching";
  }
  // Reached only by a value outside the enumerators, which then reads as idle.
  return "idle";
}

void emit_monitoring_progress(const std::shared_ptr<platform::AppHandle>& app,
                              std::string_view target_id, std::string_view phase,
                              std::string_view message, std::optional<std::uint64_t> folders_total,
                              std::optional<std::uint64_t> folders_synced,
                              std::optional<std::uint64_t> midias_synced) {
  // Without an app handle there is no one to tell, and nothing is built.
  if (!app) return;
  try {
    // The ordered type keeps the keys in the order they are inserted.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["target_id"] = std::string(target_id);
    payload["phase"] = std::string(phase);
    payload["message"] = std::string(message);
    // An absent counter leaves its key out, while a known count of 0 is sent as 0.
    if (folders_total) payload["folders_total"] = *folders_total;
    if (folders_synced) payload["folders_synced"] = *folders_synced;
    if (midias_synced) payload["midias_synced"] = *midias_synced;
    (void)app->emit(kMonitoringProgressEvent, payload);
  } catch (const std::exception&) {
    // Progress is advisory; the caller goes on whatever happens here.
  }
}

}  // namespace tovrel::actors::monitoring
