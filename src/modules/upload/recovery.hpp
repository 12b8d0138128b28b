#pragma once
// Returning uploads left 'uploading' by an interrupted run to the queue.
#include <cstdint>
#include <expected>
#include <string>

#include "runtime/sleep.hpp"

namespace tovrel::modules::upload {

// Every 'uploading' row becomes 'pending' again with one more retry counted; answers how many
// rows changed. Runs under the write retry; `sleep` is its wait between attempts.
std::expected<std::uint64_t, std::string> force_recover_all_uploading(
    const runtime::SleepFn& sleep = runtime::sleep_plain);

}  // namespace tovrel::modules::upload
