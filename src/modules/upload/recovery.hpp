#pragma once
// Returning uploads stuck in 'uploading' to the queue: all of them after an interrupted run, or
// those that showed no sign of life for longer than their size allows. Neither touches a row
// this process still holds (claimed, buffered or in flight).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "runtime/sleep.hpp"

namespace tovrel::modules::upload {

// Every 'uploading' row becomes 'pending' again with one more retry counted, but a registered
// one whose completion failed, which is completed from its record instead; answers how many
// rows went back. Runs under the write retry; `sleep` is its wait between attempts.
std::expected<std::uint64_t, std::string> force_recover_all_uploading(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// First the orphaned rows (their worker gave up writing the outcome) that nothing holds go back
// to 'pending' with their retries; then 'uploading' rows without a start time, or whose last
// write is older than their size band (above 100 MB 120 min, above 10 MB 12 min, above 1 MB
// 7 min, else 4 min), go back to 'pending'; answers how many moved.
std::expected<std::uint64_t, std::string> recover_stalled_uploads(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// The orphaned rows that nothing holds back to 'pending' with their retries, at once and
// without the age bands; answers how many moved (0 at once when there are none).
std::expected<std::uint64_t, std::string> return_orphaned_uploads(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

inline constexpr std::chrono::milliseconds kRecoveryPeriod{150'000};

struct PeriodicRecoverySettings {
  // Counted from the end of each run.
  std::chrono::milliseconds period = kRecoveryPeriod;
  // Returns once the user database is ready; empty: database::wait_for_database_initialized.
  std::function<void()> wait_for_database{};
  // One run; empty: recover_stalled_uploads.
  std::function<std::expected<std::uint64_t, std::string>()> recover{};
  // The wait between runs; the task ends when it answers false, which only tests ask for.
  // Empty: a plain sleep that always answers true.
  std::function<bool(std::chrono::milliseconds)> sleep{};
};

// Waits for the user database, recovers stalled uploads once, then again `period` after each
// run, logging what each run did. Runs until the process ends.
void periodic_recovery(PeriodicRecoverySettings settings = {});
// periodic_recovery on a detached thread of its own, for the setup hook.
void start_periodic_recovery(PeriodicRecoverySettings settings = {});

}  // namespace tovrel::modules::upload
