/*
 * Owns changes to the pause switch and their side effects. The pause operations go through
 * set_switch, which updates the atomic, wakes the queue when resuming, and leaves saving and
 * redrawing to background tasks so the caller waits for neither. initialize_pause_state goes the
 * other way, loading the stored preference into the atomic.
 */
#include "modules/tray/state.hpp"

#include <chrono>
#include <string>

#include "database/helpers.hpp"
#include "database/pending_signal.hpp"
#include "database/repositories/preferences.hpp"
#include "modules/tray/icon.hpp"
#include "runtime/sleep.hpp"
#include "runtime/spawn.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::tray {
namespace {

constexpr std::string_view kTarget = "app::modules::tray::state";
constexpr std::chrono::milliseconds kRefreshDelay{10};
constexpr database::WriteOp kReadPauseState{"preferences.read_pause_state", 5, 25};

void log_switch(bool paused) {
  telemetry::debug(
      kTarget, paused ? "[Tray] - ⏸️ uploads pausados" : "[Tray] - ▶️ uploads continuados");
}

void set_switch(bool paused) {
  // The switch changes before the signal below, so whoever that signal wakes finds uploads already
  // allowed. There is no early return for an unchanged value: resuming twice signals, saves and
  // refreshes twice.
  UPLOADS_PAUSED.exchange(paused);
  // The rows that waited are work again: the pool opens their session before the queue's
  // back-off ends, as for newly pending rows.
  if (!paused) database::signal_pending_rows();
  persist_pause_state(paused);
  log_switch(paused);
  schedule_menu_update();
}

}  // namespace

std::int64_t unix_seconds_now() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Whole seconds, compared by decide_tick: a stamp of 1000 holds redraws through 1004 and lets them
// go at 1005.
void stamp_tray_interaction() { LAST_TRAY_INTERACTION.store(unix_seconds_now()); }

void toggle_pause() { set_switch(!UPLOADS_PAUSED.load()); }

void pause_uploads() { set_switch(true); }
void resume_uploads() { set_switch(false); }

// A failed write does not undo the switch in memory; the stored value matters again at the next
// initialize_pause_state.
void persist_pause_state(bool paused) {
  runtime::spawn("tray-pause-save", [paused] {
    auto stored =
        database::repositories::set_preference(kPausedPreference, paused ? "true" : "false");
    if (!stored) {
      telemetry::debug(kTarget, "[Tray] - erro ao salvar estado de pause: " + stored.error());
    }
  });
}

void schedule_menu_update() {
  runtime::spawn("tray-refresh", [] {
    runtime::sleep_plain(kRefreshDelay);
    force_update_tray();
  });
}

void initialize_pause_state(const database::PoolHandle& pool, const runtime::SleepFn& sleep) {
  bool paused = false;
  if (pool) {
    // get_preference takes no pool, so this binding directs the read to the database passed in.
    database::PoolBinding bound(pool);
    auto stored = database::with_write_retry_config(
        kReadPauseState, [] { return database::repositories::get_preference(kPausedPreference); },
        sleep);
    if (stored) {
      // The outer check is for a successful read, the inner one for a stored value; a preference
      // never saved means not paused.
      paused = *stored && **stored == "true";
    } else if (shared::is_transient_db_error(stored.error())) {
      // Only transient errors pause. Any other read error leaves paused false, so uploads run.
      paused = true;
      telemetry::warn(kTarget, "[Tray] - estado de pause ilegível; uploads ficam pausados",
                      {{"error", stored.error()}});
    }
  }
  // Written directly rather than through set_switch, so loading neither saves the value back,
  // signals pending rows nor schedules a refresh.
  UPLOADS_PAUSED.exchange(paused);
  telemetry::debug(
      kTarget, std::string("[Tray] Estado de pause carregado: ") + (paused ? "PAUSADO" : "ativo"));
  telemetry::debug(kTarget, "[Tray] - estado de pause carregado", {{"paused", paused}});
}

}  // namespace tovrel::modules::tray
