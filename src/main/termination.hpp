#pragma once
// SIGINT and SIGTERM end the program cleanly: one INFO line, no new claims, the pool's session
// closed and its workers stopped (uploads in flight stay for the next start's recovery), the
// sleep inhibition released, the log writers and the report client flushed, then status 0. A
// clean end that takes longer than its limit gives way to the immediate exit. The tray's quit
// and exit_app do not come here: they end at once.
#include <chrono>
#include <functional>

namespace tovrel::main {

inline constexpr std::chrono::milliseconds kCleanEndLimit{5000};

// Takes SIGINT and SIGTERM from here on: the handler only wakes a thread of its own, which runs
// the clean end and then `exit_process(0)`.
void end_cleanly_on_signals(std::function<void(int status)> exit_process,
                            std::chrono::milliseconds limit = kCleanEndLimit);

// `exit_process` preceded by what every end of the program does, however it comes (the clean
// end, the tray's quit, exit_app): the dashboard's signed-in redirect pages are removed.
std::function<void(int status)> with_end_cleanup(std::function<void(int status)> exit_process);

// The clean end's steps, at most `limit` in all.
void end_cleanly(std::chrono::milliseconds limit);

}  // namespace tovrel::main
