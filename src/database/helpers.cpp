/*
 * Supplies the pieces of a write retry and the shared reporting of SQL errors. One function judges
 * from an error's text whether another attempt makes sense, another computes the pause, and the
 * `detail` functions clamp that pause for sleeping, log the attempts and word the final failure.
 * The loop itself is not here, and nothing is kept between calls, so the attempt number must come
 * from the caller.
 */
#include "database/helpers.hpp"

#include "shared/error_helpers.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::database {
namespace {

constexpr std::string_view kTarget = "app::database::helpers";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

// The disk-full test comes first so that such an error is refused even if its text also matches a
// retryable one. The word search is lower-cased, so "SQLITE_LOCKED" matches too.
bool is_retryable_write_error(std::string_view error) {
  if (shared::is_disk_full_db_error(error)) return false;
  if (shared::is_transient_db_error(error)) return true;
  const auto lower = shared::to_lower_unicode(error);
  for (std::string_view word : {"busy", "sqlite_locked", "database table is locked"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t write_retry_delay_ms(std::uint64_t base_ms, std::uint32_t n) {
  // Shifting a 64-bit value by 64 or more is undefined, so such an `n` takes the maximum instead.
  const std::uint64_t power = n >= 64 ? kMax : (std::uint64_t{1} << n);
  // Adds 0 to 30 ms, fixed for a given `n`. With a base of 50 and `n` = 3: 50 * 8 + 51 % 31 = 420
  // ms.
  const std::uint64_t stagger = (static_cast<std::uint64_t>(n) * 17) % 31;
  return saturating_add(saturating_mul(base_ms, power), stagger);
}

std::string handle_sql_error(SqlError error, std::string_view context,
                             std::optional<nlohmann::json> metadata) {
  std::string text;
  text.reserve(context.size() + 2 + error.message.size());
  text.append(context).append(": ").append(error.message);
  // Tests the joined text, so wording in `context` can also decide the log level; the returned
  // text is the same either way.
  if (shared::is_transient_db_error(text)) {
    telemetry::warn(kTarget, "[Database] - erro SQL transitório (retry cuida)",
                    {{"error", text},
                     {"context", context},
                     {"metadata", telemetry::DebugValue{metadata ? metadata->dump() : "null"}}});
  } else if (metadata) {
    telemetry::error(kTarget, "[Database] - erro SQL",
                     {{"error", text}, {"context", context}, {"meta", metadata->dump()}});
  } else {
    telemetry::error(kTarget, "[Database] - erro SQL", {{"error", text}, {"context", context}});
  }
  return text;
}

namespace detail {

void log_write_retry_success(std::string_view context, std::uint32_t attempts) {
  telemetry::debug(kTarget, "[Database] escrita concluída após retry",
                   {{"context", context}, {"attempts", attempts}});
}

void log_write_retry_wait(std::string_view context, std::uint32_t attempt,
                          std::uint32_t max_attempts, std::uint64_t delay_ms,
                          const std::string& error) {
  telemetry::debug(kTarget, "[Database] escrita bloqueada temporariamente; tentando novamente",
                   {{"context", context},
                    {"attempt", attempt},
                    {"max_attempts", max_attempts},
                    {"delay_ms", delay_ms},
                    {"error", error}});
}

std::string write_retry_exhausted(std::string_view context, std::uint32_t max_attempts) {
  std::string text(context);
  text.append(": escrita falhou após ").append(std::to_string(max_attempts)).append(" tentativas");
  return text;
}

std::chrono::milliseconds to_sleep_duration(std::uint64_t delay_ms) {
  using Rep = std::chrono::milliseconds::rep;
  // The count is signed: cast unclamped, a saturated delay would become -1 ms, which is no pause
  // at all.
  constexpr auto kRepMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::milliseconds(static_cast<Rep>(delay_ms > kRepMax ? kRepMax : delay_ms));
}

}  // namespace detail
}  // namespace tovrel::database
