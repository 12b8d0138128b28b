/*
 * Walks the input in index ranges, 250 items giving 0-100, 100-200 and 200-250, and runs each
 * range through the write retry.
 */
#include "database/repositories/chunked_write.hpp"

#include <algorithm>
#include <utility>

namespace tovrel::database::repositories {

std::expected<std::uint64_t, std::string> write_in_chunks(const WriteOp& write,
                                                          std::size_t item_count,
                                                          const ChunkAttempt& attempt,
                                                          const ChunkCommitted& committed,
                                                          const runtime::SleepFn& sleep) {
  std::uint64_t total = 0;
  for (std::size_t begin = 0; begin < item_count; begin += CHUNK_MAX_ROWS) {
    const std::size_t end = std::min(item_count, begin + CHUNK_MAX_ROWS);
    auto count = with_write_retry_config(
        write, [&] { return attempt(begin, end); }, sleep);
    if (!count) return std::unexpected(std::move(count.error()));
    // Stands outside the retry, so a chunk that needed several attempts is reported once. After a
    // later failure these calls are the only record of what was committed, since the sum is
    // dropped.
    if (committed) committed(*count);
    total += *count;
  }
  return total;
}

}  // namespace tovrel::database::repositories
