#pragma once
// How a test ends an actor system it started, which the program never stops.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "actors/registry.hpp"
#include "actors/upload/worker_actor.hpp"
#include "runtime/oneshot.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"

namespace tovrel::test {

// Ends the work of an actor system that has no stop of its own: the folder actor's ticks, every
// watcher and wait, the workers (as the program's clean end does, then waited for), then every
// channel, so that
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
  // A stopped worker ends once its transfer in flight has: nothing of it may outlive the test
  // (it reads the test's environment and writes through its objects).
  const std::string worker = actors::upload::worker_thread_name(0);
  const std::string_view prefix = std::string_view(worker).substr(0, worker.size() - 1);
  (void)eventually(
      [&] {
        const auto threads = thread_samples(::getpid());
        return std::none_of(threads.begin(), threads.end(),
                            [&](const ThreadSample& t) { return t.name.starts_with(prefix); });
      },
      30s);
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
