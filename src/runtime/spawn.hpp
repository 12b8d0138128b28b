#pragma once
// Fire-and-forget tasks on a shared pool that grows on demand and retires idle threads.
#include <chrono>
#include <functional>
#include <string>

namespace tovrel::runtime {

// Runs fn on a pool thread named name; a free thread is reused, else a new one starts, so a
// long task never delays a later one. Exceptions go to the failure handler. A task handed in by
// a thread that lowered its weight runs at that weight, and no other task does.
void spawn(std::string name, std::function<void()> fn);

// How long a pool thread waits for work before it ends.
inline constexpr std::chrono::milliseconds kDefaultSpawnIdleTimeout{10'000};

}  // namespace tovrel::runtime
