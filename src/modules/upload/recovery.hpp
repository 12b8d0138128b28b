#pragma once
// Returning uploads stuck in 'uploading' to the queue: all of them after an interrupted run, or
// those that showed no sign of life for longer than their size allows. Neither touches a row
// this process still holds (claimed, buffered or in flight).
#include <cstdint>
#include <expected>
#include <string>

#include "runtime/sleep.hpp"

namespace tovrel::modules::upload {

// Every 'uploading' row becomes 'pending' again with one more retry counted; answers how many
// rows changed. Runs under the write retry; `sleep` is its wait between attempts.
std::expected<std::uint64_t, std::string> force_recover_all_uploading(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

// 'uploading' rows without a start time, or whose last write is older than their size band
// (above 100 MB 120 min, above 10 MB 12 min, above 1 MB 7 min, else 4 min), go back to
// 'pending'; answers how many moved.
std::expected<std::uint64_t, std::string> recover_stalled_uploads(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::modules::upload
