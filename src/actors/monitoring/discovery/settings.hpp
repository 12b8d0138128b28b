#pragma once
// The intervals and clocks of the scans and the folder watchers, so that tests run them in
// milliseconds on clocks of their own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/clock.hpp"

namespace tovrel::actors::monitoring::discovery {

struct DiscoverySettings {
  // A path in a readiness wait is read this often, at most readiness_attempts times.
  std::chrono::milliseconds readiness_interval{500};
  std::uint32_t readiness_attempts = 600;
  // A folder with activity is scanned again (its own files) this long after the first event.
  std::chrono::milliseconds reconcile_delay{3000};
  // A folder whose own scan takes longer is reported as slow.
  std::chrono::milliseconds slow_folder{500};
  // A file is written to its end once no process holds it open for writing and it then stays
  // unchanged this long. A scan leaves a file changed more recently (or open for writing) to the
  // readiness wait instead of queueing it.
  std::chrono::milliseconds settle_window{3000};
  // Threads of the executor that runs readiness reads, reconciliations and ready intakes.
  std::size_t executor_threads = 4;
  // A scan commits the intakes of a folder's files after this many files or this long.
  std::size_t intake_batch_files = 256;
  std::chrono::milliseconds intake_batch_hold{50};
  // Durations; empty: the steady clock.
  runtime::MonotonicClock clock;
  // Compared with file times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

}  // namespace tovrel::actors::monitoring::discovery
