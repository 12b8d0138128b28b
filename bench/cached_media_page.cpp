// One 50-photo page of a 20,000-photo target served from a fresh cache: the page command's body
// beside the same four statements (registration, freshness, estimate, page) run on one held
// connection. The command should keep at least 0.8 of the raw statements' speed.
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
#include "interface/sync/midias.hpp"

namespace {

using namespace tovrel::database;
namespace repo = tovrel::database::repositories;
namespace sync = tovrel::interface::sync;

// Compares the cached page command with hand-written SQL that does the same work on the same data.
// open_bench_db seeds one target on first use and hands both benchmarks the same pool, which it
// also sets as the global one for the repository and sync calls that take no pool argument. Each
// benchmark checks its result on every pass, so an empty or stale cache stops the run instead of
// producing a misleading time. The photo count here must match the 20000 written into
// target_metrics during set-up.
constexpr int kPhotos = 20000;
constexpr int kPerPage = 50;

PoolHandle open_bench_db() {
  // The static initialiser runs once per process, so later calls, including repeated runs of a
  // benchmark, skip the costly seeding.
  static PoolHandle pool = [] {
    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench" / "cached_media_page";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = Pool::open(dir / std::string(DB_FILE_NAME));
    if (!opened) {
      fmt::print(stderr, "pool: {}\n", opened.error());
      std::abort();
    }
    auto conn = (*opened)->get();
    if (!conn || !create_all_tables(conn->get()) ||
        !conn->get().execute(
            "INSERT INTO targets (id, type, name) VALUES ('bench', 'album', 'Bench')") ||
        !conn->get().execute("INSERT INTO target_metrics (target_id, total_fotos) VALUES "
                             "('bench', 20000)")) {
      fmt::print(stderr, "schema set-up failed\n");
      std::abort();
    }
    // Has to precede sync_photos, which is given a target id and photos but no pool.
    set_global_pool(*opened);
    std::vector<repo::PhotoSync> photos;
    photos.reserve(kPhotos);
    for (int i = 0; i < kPhotos; ++i) {
      repo::PhotoSync p;
      p.id = i + 1;
      p.nome = fmt::format("IMG_{:05}.jpg", i);
      p.mini_url = fmt::format("https://cdn.example/mini/{}.jpg", i);
      p.med_url = fmt::format("https://cdn.example/med/{}.jpg", i);
      p.preco_cents = 1500;
      // Timestamps advance one second per photo and wrap after an hour: i = 3,725 gives 12:02:05,
      // the same as i = 125. Five or six photos therefore share each second, and the page order
      // has ties.
      p.created_at = fmt::format("2024-05-01T12:{:02}:{:02}Z", (i / 60) % 60, i % 60);
      p.updated_at = p.created_at;
      photos.push_back(std::move(p));
    }
    if (!repo::sync_photos("bench", std::move(photos))) std::abort();
    return *opened;
  }();
  return pool;
}

void BM_CachedPageCommand(benchmark::State& state) {
  open_bench_db();
  // Page 3 at 50 per page corresponds to the offset of 100 in the raw page query below.
  const sync::MediaPageRequest request{"bench", "album", std::nullopt, 3, kPerPage, false};
  for (auto _ : state) {
    auto page = sync::get_cached_photos_page(request);
    if (!page || page->items.size() != kPerPage) {
      state.SkipWithError("page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CachedPageCommand)->Unit(benchmark::kMicrosecond);

void BM_SameStatementsOnOneConnection(benchmark::State& state) {
  auto pool = open_bench_db();
  // Taken once before the timed loop, so fetching a connection is not part of the measured time.
  // The reference c points into it, so conn must stay alive throughout.
  auto conn = pool->get();
  if (!conn) std::abort();
  Connection& c = conn->get();
  for (auto _ : state) {
    // The target already exists, so the conflict branch runs and changes just updated_at; the name
    // stays Bench.
    auto registered = c.execute(
        "INSERT INTO targets (id, type, name, slug, created_at, updated_at) VALUES (?1, ?2, ?3, "
        "?4, datetime('now'), datetime('now')) ON CONFLICT(id) DO UPDATE SET updated_at = "
        "datetime('now')",
        {"bench", "album", "Target", nullptr});
    // Yields 1 when there are no matching rows, since MAX is then NULL, or when the newest sync is
    // over 15 minutes old. The check below demands 0.
    auto expired = c.query_scalar<std::int64_t>(
        "SELECT CASE WHEN MAX(synced_at) IS NULL THEN 1 WHEN MAX(synced_at) < datetime('now', '-' "
        "|| ?4 || ' minutes') THEN 1 ELSE 0 END FROM target_midias WHERE target_id = ?1 AND "
        "media_type = ?2 AND folder_id = ?3",
        {"bench", "photo", std::int64_t{0}, std::int64_t{15}});
    auto total = c.query_scalar<std::int64_t>(
        "SELECT total_fotos FROM target_metrics WHERE target_id = ?1 LIMIT 1", {"bench"});
    // Ten columns are selected to match the command's work in SQLite, though the mapper keeps one
    // string per row.
    auto rows = c.query_map<std::string>(
        "SELECT remote_id, file_name, COALESCE(mini_url, ''), COALESCE(med_url, ''), "
        "arquivo_url, COALESCE(price_cents, 0), COALESCE(capa_album, 0), folder_id, "
        "COALESCE(remote_created_at, synced_at), COALESCE(remote_updated_at, synced_at) FROM "
        "target_midias WHERE target_id = ?1 AND media_type = 'photo' AND folder_id = ?2 ORDER BY "
        "COALESCE(remote_created_at, remote_updated_at, synced_at) DESC LIMIT ?3 OFFSET ?4",
        {"bench", std::int64_t{0}, std::int64_t{kPerPage}, std::int64_t{2 * kPerPage}},
        [](const Row& row) { return row.get<std::string>(1); });
    if (!registered || !expired || *expired != 0 || !total || !rows || rows->size() != kPerPage) {
      state.SkipWithError("statements failed");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SameStatementsOnOneConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
