// Writes 10,000 remote photos (100 chunks of 100) into the media cache of a real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/repositories/target_midias.hpp"
#include "database/schema.hpp"
#include "support/database/pool_slot.hpp"

namespace {

using namespace tovrel::database;
using tovrel::database::repositories::PhotoSync;

// Empties the directory first, so each call starts from a new file. The 'bench' target row carries
// the id that sync_photos is later called with. That call takes no pool, so the pool is made
// global here. A failure at any step ends the process.
PoolHandle open_bench_db() {
  const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench" / "sync_photos";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto pool = Pool::open(dir / std::string(DB_FILE_NAME));
  if (!pool) {
    fmt::print(stderr, "pool: {}\n", pool.error());
    std::abort();
  }
  auto conn = (*pool)->get();
  if (!conn || !create_all_tables(conn->get()) ||
      !conn->get().execute(
          "INSERT INTO targets (id, type, name) VALUES ('bench', 'album', 'Bench')")) {
    fmt::print(stderr, "schema set-up failed\n");
    std::abort();
  }
  set_global_pool(*pool);
  return *pool;
}

// Ids start at 1 while names and links count from 0: i = 0 gives id 1 and IMG_00000.jpg. With
// 10,000 photos each of the ten id_pasta values gets 1,000.
std::vector<PhotoSync> make_photos(int count) {
  std::vector<PhotoSync> photos;
  photos.reserve(count);
  for (int i = 0; i < count; ++i) {
    PhotoSync p;
    p.id = i + 1;
    p.nome = fmt::format("IMG_{:05}.jpg", i);
    p.mini_url = fmt::format("https://cdn.example/mini/{}.jpg", i);
    p.med_url = fmt::format("https://cdn.example/med/{}.jpg", i);
    p.arquivo_url = fmt::format("https://cdn.example/file/{}.jpg", i);
    p.id_pasta = i % 10;
    p.preco_cents = 1500;
    p.created_at = "2024-05-01T12:00:00Z";
    p.updated_at = "2024-05-01T12:00:00Z";
    photos.push_back(std::move(p));
  }
  return photos;
}

// The database is opened once per call, outside the timed loop, so from the second iteration on
// the same ids are written over rows that already exist. The returned count must still equal the
// whole batch.
void BM_SyncPhotos(benchmark::State& state) {
  const auto pool = open_bench_db();
  const int count = static_cast<int>(state.range(0));
  const auto photos = make_photos(count);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = photos;  // callers hand their page over; the copy is not the write's cost
    state.ResumeTiming();
    auto written = repositories::sync_photos("bench", std::move(batch));
    if (!written || *written != static_cast<std::uint64_t>(count)) {
      state.SkipWithError("sync_photos failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  (void)take_global_pool();
}

// Real time is used so that waiting for the disk counts too, not just processor time.
BENCHMARK(BM_SyncPhotos)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
