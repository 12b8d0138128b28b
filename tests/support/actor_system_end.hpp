#pragma once
// How a test ends an actor system it started, which the program never stops.
#include <chrono>

#include "actors/registry.hpp"
#include "runtime/oneshot.hpp"
#include "support/eventually.hpp"

namespace tovrel::test {

// Ends the work of an actor system that has no stop of its own: the folder actor's ticks, every
// watcher and wait, the workers (as the program's clean end does), then every channel, so that
// nothing of it writes through a later test's database or objects. Waits for the task pool.
inline void end_actor_system(const actors::RegistryCell& cell) {
  using namespace std::chrono_literals;
  auto registry = actors::get_registry(cell);
  if (!registry) return;
  (void)actors::stop_folder_ticks(cell);
  (void)actors::stop_all_watching(30s, cell);
  if (auto pool = actors::pool_sender(cell)) {
    auto [reply, answer] = runtime::oneshot<bool>();
    if (actors::send_message<actors::upload::PoolMessage>(
            *pool, actors::upload::EndForExit{.reply = std::move(reply)})) {
      (void)answer.recv_for(30s);
    }
  }
  const auto& r = **registry;
  r.sync->close();
  r.discovery->close();
  r.folder->close();
  r.checksum->close();
  r.queue->close();
  r.metrics->close();
  r.pool->close();
  (void)spawned_tasks_done(30s);
}

}  // namespace tovrel::test
