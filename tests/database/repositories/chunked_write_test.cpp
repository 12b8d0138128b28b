/*
 * Drives write_in_chunks with fake chunk writers, so that the cutting, the retries and the stop at
 * a failure are checked without a database. The writer receives a begin and an end index and
 * returns a count or an error text. Recorders note the ranges, the commits and the waits, and the
 * tests compare them with the expected sequences.
 */
#include "database/repositories/chunked_write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tovrel::database::repositories {
namespace {

constexpr WriteOp kWrite{"test.chunks", 5, 25};

TEST(ChunkedWriteTest, CutsIntoChunksOfAtMostOneHundred) {
  struct Case {
    std::size_t items;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  };
  // Ranges are half-open, so 101 items give [0, 100) and [100, 101), a last chunk of one. No items
  // means no call of the writer at all, and a total of 0.
  const std::vector<Case> cases = {
      {0, {}},
      {1, {{0, 1}}},
      {100, {{0, 100}}},
      {101, {{0, 100}, {100, 101}}},
      {250, {{0, 100}, {100, 200}, {200, 250}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    std::vector<std::uint64_t> committed;
    auto total = write_in_chunks(
        kWrite, c.items,
        [&](std::size_t b, std::size_t e) -> std::expected<std::uint64_t, std::string> {
          seen.emplace_back(b, e);
          return e - b;
        },
        [&](std::uint64_t n) { committed.push_back(n); });
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, c.items);
    EXPECT_EQ(seen, c.chunks);
    EXPECT_EQ(committed.size(), c.chunks.size());
  }
}

// A busy chunk is run again whole after the retry's waits; a chunk failing for good ends the
// call with its own text, after the earlier chunks were reported committed.
TEST(ChunkedWriteTest, RetriesBusyChunkAndStopsAtFailedChunk) {
  // The waits go to a recorder instead of a sleep, so the test takes no real time.
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::size_t> runs;
  std::vector<std::uint64_t> committed;
  // Only the chunk at 100 uses this up: it fails twice and passes on its third run, hence three
  // entries of 100 in runs.
  int busy_left = 2;
  auto total = write_in_chunks(
      kWrite, 450,
      [&](std::size_t b, std::size_t e) -> std::expected<std::uint64_t, std::string> {
        runs.push_back(b);
        if (b == 100 && busy_left-- > 0) return std::unexpected(std::string("database is locked"));
        if (b == 300)
          return std::unexpected(
              std::string("Erro ao inserir foto: FOREIGN KEY constraint failed"));
        return e - b;
      },
      [&](std::uint64_t n) { committed.push_back(n); },
      [&](std::chrono::milliseconds d) { waits.push_back(d); });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error(), "Erro ao inserir foto: FOREIGN KEY constraint failed");
  EXPECT_EQ(runs, (std::vector<std::size_t>{0, 100, 100, 100, 200, 300}));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25),
                                                           std::chrono::milliseconds(67)}));
  // Busy attempts report nothing. The 300 items reported here stay committed although the call
  // returns only an error, so a caller learns of them through this callback alone. The chunk at
  // 400 is never started.
  EXPECT_EQ(committed, (std::vector<std::uint64_t>{100, 100, 100}));
}

}  // namespace
}  // namespace tovrel::database::repositories
