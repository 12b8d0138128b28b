#pragma once
// The batch writer of the remote caches: input cut into chunks of at most 100 rows, one
// transaction per chunk, each chunk retried on a busy database; the first chunk that fails for
// good ends the call, chunks committed before it stay.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "database/helpers.hpp"
#include "database/sqlite.hpp"
#include "runtime/sleep.hpp"

namespace tovrel::database::repositories {

inline constexpr std::size_t CHUNK_MAX_ROWS = 100;

// One attempt at the chunk [begin, end) of the input; answers the rows it counted. Each attempt
// starts over on the whole chunk.
using ChunkAttempt =
    std::function<std::expected<std::uint64_t, std::string>(std::size_t begin, std::size_t end)>;
// Called once per committed chunk with that chunk's count.
using ChunkCommitted = std::function<void(std::uint64_t count)>;

// Runs `attempt` for each chunk of `item_count` items under the write retry of `write`;
// answers the sum of the committed chunks' counts.
std::expected<std::uint64_t, std::string> write_in_chunks(
    const WriteOp& write, std::size_t item_count, const ChunkAttempt& attempt,
    const ChunkCommitted& committed = {}, const runtime::SleepFn& sleep = runtime::sleep_plain);

// One row of a chunk on a statement prepared once per transaction: reset, bind, run; answers
// the rows changed.
inline std::expected<std::int64_t, SqlError> execute_row(Statement& stmt, const Params& params) {
  stmt.reset();
  if (auto bound = stmt.bind_all(params); !bound) return std::unexpected(bound.error());
  return stmt.execute();
}

// Typed form: the attempt sees the chunk's items.
template <typename T, typename Attempt>
std::expected<std::uint64_t, std::string> write_in_chunks(
    const WriteOp& write, std::span<const T> items, Attempt&& attempt,
    const ChunkCommitted& committed = {}, const runtime::SleepFn& sleep = runtime::sleep_plain) {
  return write_in_chunks(
      write, items.size(),
      [&](std::size_t begin, std::size_t end) {
        return attempt(items.subspan(begin, end - begin));
      },
      committed, sleep);
}

}  // namespace tovrel::database::repositories
