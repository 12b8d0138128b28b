/*
 * Defines WorkerActor's two write-retry templates, in a header because each file that passes its
 * own callable must instantiate them, beside small inline conversions. write_outcome builds on
 * retry_write and gives the row up when an outage outlasts the retries; retry_write alone just
 * returns the last error.
 */
#pragma once
// What the worker's files share: the log fields every worker line carries, the row's values as
// the worker reads them, and the retried writes of an outcome.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "actors/upload/worker_actor.hpp"
#include "database/repositories/targets.hpp"
#include "telemetry/log.hpp"

namespace tovrel::actors::upload::detail {

inline constexpr std::string_view kWorkerLogTarget = "app::actors::upload::worker_actor";
// after_failure searches error texts for this exact word to choose the target cleanup, so it must
// match what the failing code writes.
inline constexpr std::string_view kTargetNotFound = "TargetNotFound";
inline constexpr std::string_view kFailedWriteRetry =
    "[Worker] Falha ao gravar falha do upload - tentando novamente";

inline telemetry::Field worker_tag() { return {"target", "upload.worker"}; }

// The field is present even without a value: 5 is logged as Some(5), an empty optional as None.
inline telemetry::Field optional_field(std::string name, const std::optional<std::int64_t>& value) {
  return {std::move(name),
          telemetry::DebugValue{value ? "Some(" + std::to_string(*value) + ")" : "None"}};
}

// A failed read and a missing name both become nullopt, leaving the fallback label to the caller.
inline std::optional<std::string> stored_target_name(const database::PoolHandle& pool,
                                                     const std::string& target_id) {
  auto name = database::repositories::get_target_name(pool, target_id);
  if (!name || !*name) return std::nullopt;
  return **name;
}

// Clamped before the cast, since a value above the signed maximum would otherwise turn negative.
inline std::int64_t saturating_i64(std::size_t value) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// The size the notifications carry: a negative stored size counts as 0.
inline std::uint64_t size_of(const PendingUpload& upload) {
  // The clamp must precede the cast: -1 cast directly would become 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(upload.file_size, 0));
}

inline std::string media_type_of(const PendingUpload& upload) {
  // Only an absent type falls back; an empty string is passed on as it is.
  return upload.media_type.value_or("photo");
}

}  // namespace tovrel::actors::upload::detail

namespace tovrel::actors::upload {

// `write` runs once plus up to `rounds` times, so it must be repeatable. With the default waits
// and 10 rounds the pauses are 1, 2, 4, 8 and 16 s, then five of 30 s, 181 s in all, during which
// the worker reads no messages. An error that is not an outage returns at once.
template <typename Write>
auto WorkerActor::retry_write(const ClaimedUpload& job, std::string_view what, std::uint32_t rounds,
                              const Write& write) const -> decltype(write()) {
  auto written = write();
  auto wait = settings_.completion_first_wait;
  for (std::uint32_t round = 0; !written && round < rounds && is_write_outage(job, written.error());
       ++round) {
    // Still on the job's own database, even after a user switch.
    telemetry::warn(detail::kWorkerLogTarget, what,
                    {{"worker_id", worker_id_},
                     {"upload_id", job.upload.id},
                     {"round", round + 1},
                     {"error", written.error()},
                     detail::worker_tag()});
    settings_.sleep(wait);
    wait = std::min(wait * 2, settings_.completion_longest_wait);
    written = write();
  }
  return written;
}

template <typename Write>
auto WorkerActor::write_outcome(const ClaimedUpload& job, std::string_view what,
                                const Write& write) const -> decltype(write()) {
  auto written = retry_write(job, what, outcome_write_rounds(), write);
  // Tested again to tell why the retries ended: only a lasting outage orphans the row. The error
  // is returned either way.
  if (!written && is_write_outage(job, written.error())) give_up(job, written.error());
  return written;
}

}  // namespace tovrel::actors::upload
