/*
 * Decides what follows a failed call and holds the process-wide sleep and random functions used
 * for it. The header's retry loop copies the current functions once at its start, then hands each
 * error to after_failure, which answers with either a final error or a wait. The copy and any
 * replacement go through one mutex, so a swap affects calls that start later, not one already
 * looping.
 */
#include "http/retry.hpp"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "observability/panic.hpp"
#include "runtime/sleep.hpp"
#include "shared/error_helpers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::http {

namespace {

constexpr std::string_view kLogTarget = "app::http::retry";

std::mutex& deps_mutex() {
  static std::mutex m;
  return m;
}

RetryDeps& installed_deps() {
  static RetryDeps deps = default_retry_deps();
  return deps;
}

std::uint64_t thread_random(std::uint64_t bound) {
  // One generator per thread, seeded on first use, so drawing needs no lock. The distribution
  // includes both ends, hence bound - 1; a bound of 0 would wrap to the full 64-bit range.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator);
}

}  // namespace

RetryDeps default_retry_deps() {
  return RetryDeps{
      [](std::stop_token stop, std::chrono::milliseconds d) { return runtime::sleep_for(stop, d); },
      &thread_random};
}

RetryDeps current_retry_deps() {
  std::lock_guard lock(deps_mutex());
  return installed_deps();
}

// Overlapping replacements must end in reverse order of creation, since each puts back what it
// found.
ScopedRetryDeps::ScopedRetryDeps(RetryDeps deps) {
  std::lock_guard lock(deps_mutex());
  previous_ = std::exchange(installed_deps(), std::move(deps));
}

ScopedRetryDeps::~ScopedRetryDeps() {
  std::lock_guard lock(deps_mutex());
  installed_deps() = std::move(previous_);
}

namespace retry_detail {

Decision after_failure(std::string error, std::uint32_t attempt, std::uint32_t max_retries,
                       const std::optional<std::string_view>& name, const RetryDeps& deps) {
  // Tested before the retry count, so a non-retryable error on the last attempt still goes back
  // unwrapped.
  if (shared::is_non_retryable_error(error)) {
    std::vector<telemetry::Field> fields;
    if (name) fields.emplace_back("operation", *name);
    fields.emplace_back("error", error);
    telemetry::log(telemetry::Level::Info, kLogTarget,
                   "[Retry] Erro não-recuperável detectado - aborting sem retry",
                   std::move(fields));
    return {Step::Return, std::move(error), {}};
  }
  if (attempt >= max_retries) {
    std::string wrapped =
        name ? fmt::format("Failed after {} retries ({}): {}", max_retries, *name, error)
             : fmt::format("Failed after {} retries: {}", max_retries, error);
    return {Step::Return, std::move(wrapped), {}};
  }
  // 2^attempt x 1000 in 64 bits; an attempt count that overflows it is a caller's fault.
  if (attempt > 53)
    observability::panic(fmt::format("retry delay overflow at attempt {}", attempt));
  const std::uint64_t base = (std::uint64_t{1} << attempt) * 1000;
  // With max_retries 3, attempts 0, 1 and 2 wait 1000-1499, 2000-2999 and 4000-5999 ms, and
  // attempt 3 has already returned above. base / 2 is at least 500, so random never gets a bound
  // of 0.
  const std::uint64_t delay = base + deps.random(base / 2);
  const std::uint32_t retry = attempt + 1;
  std::vector<telemetry::Field> fields;
  if (name) fields.emplace_back("operation", *name);
  fields.emplace_back("retry", retry);
  fields.emplace_back("max", max_retries);
  fields.emplace_back("delay_ms", delay);
  if (retry < max_retries) {
    telemetry::log(telemetry::Level::Debug, kLogTarget, "Retry after transient error: " + error,
                   std::move(fields));
  } else {
    telemetry::log(telemetry::Level::Warn, kLogTarget, "Final retry: " + error, std::move(fields));
  }
  return {Step::Wait, std::move(error),
          std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(delay))};
}

}  // namespace retry_detail

}  // namespace tovrel::http
