// Pooled checkout plus a one-row immediate transaction, against the same write on one raw
// connection kept open, both on a file with the pool's settings.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "database/connection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrel::database;

fs::path bench_file(const char* name) {
  const auto dir = fs::path(TOVREL_TEST_WORK_DIR) / "bench" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "tovrel.db";
}

void create_table(Connection& c) {
  if (!c.execute_batch("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")) {
    std::abort();
  }
}

void insert_one(Connection& c, std::int64_t i) {
  auto tx = c.transaction(TxMode::Immediate);
  if (!tx || !c.execute("INSERT INTO t (v) VALUES (?)", {std::to_string(i)}) || !tx->commit()) {
    std::abort();
  }
}

void BM_PooledCheckoutImmediateInsert(benchmark::State& state) {
  auto pool = Pool::open(bench_file("pooled"));
  if (!pool) std::abort();
  {
    auto c = (*pool)->get();
    if (!c) std::abort();
    create_table(**c);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    auto c = (*pool)->get();
    if (!c) std::abort();
    insert_one(**c, ++i);
  }
}
BENCHMARK(BM_PooledCheckoutImmediateInsert);

void BM_RawConnectionImmediateInsert(benchmark::State& state) {
  auto c = Connection::open(bench_file("raw"));
  if (!c || !c->execute_batch(PREFERRED_PRAGMA_BATCH)) std::abort();
  create_table(*c);
  std::int64_t i = 0;
  for (auto _ : state) insert_one(*c, ++i);
}
BENCHMARK(BM_RawConnectionImmediateInsert);

// The checkout alone: the cost the pool adds to every repository operation.
void BM_PooledCheckoutOnly(benchmark::State& state) {
  auto pool = Pool::open(bench_file("checkout"));
  if (!pool) std::abort();
  for (auto _ : state) {
    auto c = (*pool)->get();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_PooledCheckoutOnly);

}  // namespace
