/*
 * Turns database write outcomes into one on/off flag and announces its flips to the interface.
 * Failures arrive at note_full, either from note_write_outcome or from raise_if_disk_full once the
 * error text is recognised, while successes go to clear_disk_full, which times a streak under the
 * streak's mutex. The thread whose exchange flips the atomic flag sends the event, after that
 * mutex is released.
 */
#include "modules/system/disk_alert.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::system {
namespace {

constexpr std::string_view kTarget = "app::modules::system::disk_alert";

detail::Streak& streak() { return detail::disk_alert_streak(); }

std::chrono::steady_clock::time_point now_locked(const detail::Streak& s) {
  return s.clock ? s.clock() : std::chrono::steady_clock::now();
}

void note_full() {
  {
    std::lock_guard lock(streak().mutex);
    // A full disk discards the successes timed so far, so the five seconds start again.
    streak().first_success.reset();
  }
  // exchange returns the old value: of several writers failing together, the one that found false
  // announces it.
  if (!DISK_FULL_ACTIVE().exchange(true)) emit_state(true);
}

}  // namespace

detail::Streak& detail::disk_alert_streak() {
  static auto* s = new Streak();
  return *s;
}

std::atomic<bool>& DISK_FULL_ACTIVE() {
  static std::atomic<bool> active{false};
  return active;
}

shared::SetOnce<std::shared_ptr<platform::AppHandle>>& APP_HANDLE() {
  static auto* handle = new shared::SetOnce<std::shared_ptr<platform::AppHandle>>();
  return *handle;
}

void emit_state(bool active) {
  const auto handle = APP_HANDLE().get();
  if (!handle || !*handle) {
    telemetry::debug(kTarget,
                     std::string("[DiskAlert] app handle não inicializado, evento ") +
                         kDiskFullEvent + " perdido",
                     {{"active", active}});
    return;
  }
  const nlohmann::ordered_json payload = {{"active", active}};
  if (auto sent = (*handle)->emit(kDiskFullEvent, payload); !sent) {
    telemetry::warn(kTarget, std::string("[DiskAlert] falha ao emitir ") + kDiskFullEvent,
                    {{"error", sent.error()}, {"active", active}});
    return;
  }
  telemetry::info(
      kTarget, std::string("[DiskAlert] estado atualizado: active=") + (active ? "true" : "false"),
      {{"active", active}});
}

void raise_if_disk_full(std::string_view error) {
  if (shared::is_disk_full_db_error(error)) note_full();
}

void clear_disk_full() {
  // While the alert is down, a successful write leaves here without touching the mutex.
  if (!DISK_FULL_ACTIVE().load(std::memory_order_relaxed)) return;
  detail::Streak& s = streak();
  {
    std::lock_guard lock(s.mutex);
    const auto now = now_locked(s);
    // The first success only starts the timing; a later one must clear. With successes at 0, 3 and
    // 5 seconds, the one at 5 clears, because 5 < 5 is false.
    if (!s.first_success) {
      s.first_success = now;
      return;
    }
    if (now - *s.first_success < kDiskFullClearAfter) return;
    s.first_success.reset();
  }
  if (DISK_FULL_ACTIVE().exchange(false)) emit_state(false);
}

void note_write_outcome(bool disk_full) {
  if (disk_full) {
    note_full();
  } else {
    clear_disk_full();
  }
}

}  // namespace tovrel::modules::system
