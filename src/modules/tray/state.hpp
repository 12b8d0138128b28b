#pragma once
// The tray's process-wide state: the pause switch, read by every upload worker between jobs and
// written only by the pause operations below, and the bookkeeping the tray polling uses to
// decide when to redraw.
#include <atomic>
#include <cstdint>

#include "database/connection.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::modules::tray {

// True while automatic uploads are held. Not paused at process start, whatever is stored.
inline constinit std::atomic<bool> UPLOADS_PAUSED{false};

// Unix seconds of the last event of the tray icon or its menu.
inline constinit std::atomic<std::int64_t> LAST_TRAY_INTERACTION{0};
// The queue total the last refresh showed; -1 until the first, so the first comparison differs.
inline constinit std::atomic<std::int64_t> LAST_QUEUE_COUNT{-1};
// The pause switch the last refresh showed.
inline constinit std::atomic<bool> LAST_PAUSED_STATE{false};

inline constexpr const char* kPausedPreference = "uploads_paused";

// Whole Unix seconds now; 0 when the clock reads before 1970.
std::int64_t unix_seconds_now();
void stamp_tray_interaction();

// Each sets the switch, stores it in the background and schedules a tray refresh. The three
// run on the shell's main thread (toggle reads and then writes).
void toggle_pause();
void pause_uploads();
void resume_uploads();

// Starts the background write of the preference; the outcome is only logged.
void persist_pause_state(bool paused);
// Starts a refresh of the tray with the basic figures, 10 ms from now.
void schedule_menu_update();
// The stored switch of the database in `pool`: paused only for a stored value of exactly "true".
// A read that stays busy through its retries counts as paused (with a WARN): a pause the user
// asked for must not be lost to a slow disk. The bootstrap calls it before anything can claim
// from that database; without a pool the switch is free.
void initialize_pause_state(const database::PoolHandle& pool,
                            const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::modules::tray
