#pragma once
// Retry of web-service calls: a non-retryable error ends the call unchanged, spent retries wrap
// the last error, and attempts are separated by 2^n s plus a random part below half of that.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tovrel::http {

// What the retry waits with and draws its jitter from; tests replace both.
struct RetryDeps {
  // False when stopped before the time ran out.
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
  // A uniform whole number in [0, bound); bound is never 0.
  std::function<std::uint64_t(std::uint64_t bound)> random;
};

// The process-wide dependencies: runtime::sleep_for and a per-thread mt19937_64.
RetryDeps default_retry_deps();
RetryDeps current_retry_deps();

// Replaces the process-wide dependencies for its lifetime (tests).
class ScopedRetryDeps {
 public:
  explicit ScopedRetryDeps(RetryDeps deps);
  ~ScopedRetryDeps();
  ScopedRetryDeps(const ScopedRetryDeps&) = delete;
  ScopedRetryDeps& operator=(const ScopedRetryDeps&) = delete;

 private:
  RetryDeps previous_;
};

namespace retry_detail {

enum class Step { Return, Wait };

struct Decision {
  Step step = Step::Return;
  std::string error;  // what to return (wrapped when spent)
  std::chrono::milliseconds delay{0};
};

// Decides what follows a failed attempt (logging as it goes) after `attempt` earlier failures.
Decision after_failure(std::string error, std::uint32_t attempt, std::uint32_t max_retries,
                       const std::optional<std::string_view>& name, const RetryDeps& deps);

}  // namespace retry_detail

// Runs `operation` (a callable answering std::expected<V, std::string>) up to max_retries + 1
// times. A stop during a wait returns the last error as it is. A failure after which
// `ends_here()` holds is returned unchanged, with no further attempt.
template <class Op, class Ends>
auto retry_with_backoff_unless(Op&& operation, Ends&& ends_here, std::uint32_t max_retries,
                               std::optional<std::string_view> operation_name = std::nullopt,
                               std::stop_token stop = {}) -> std::invoke_result_t<Op&> {
  using Result = std::invoke_result_t<Op&>;
  static_assert(std::is_same_v<typename Result::error_type, std::string>,
                "retry_with_backoff: the operation must answer std::expected<V, std::string>");
  const RetryDeps deps = current_retry_deps();
  for (std::uint32_t attempt = 0;; ++attempt) {
    Result result = operation();
    if (result) return result;
    if (ends_here()) return result;
    auto decision = retry_detail::after_failure(std::move(result.error()), attempt, max_retries,
                                                operation_name, deps);
    if (decision.step != retry_detail::Step::Wait) {
      return std::unexpected(std::move(decision.error));
    }
    // An abandoned caller may already be gone: a stopped retry neither waits nor tries again.
    if (stop.stop_requested() || !deps.sleep(stop, decision.delay)) {
      return std::unexpected(std::move(decision.error));
    }
  }
}

template <class Op>
auto retry_with_backoff(Op&& operation, std::uint32_t max_retries,
                        std::optional<std::string_view> operation_name = std::nullopt,
                        std::stop_token stop = {}) -> std::invoke_result_t<Op&> {
  return retry_with_backoff_unless(
      std::forward<Op>(operation), [] { return false; }, max_retries, operation_name,
      std::move(stop));
}

}  // namespace tovrel::http
