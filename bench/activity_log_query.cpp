// The activity-log screen over 10,000 entries: an unfiltered page, a three-day range, a text
// search, and the cost of adding one entry.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>

#include "database/connection.hpp"
#include "database/repositories/logs.hpp"
#include "database/repositories/logs_pagination.hpp"
#include "database/schema.hpp"
#include "support/database/pool_slot.hpp"

namespace {

using namespace tovrel;
using database::repositories::Log;
using database::repositories::LogsDb;
using database::repositories::LogsQueryParams;

// Seeds a new database with a fixed, reproducible set of log rows, then times reads and inserts
// against it. Each benchmark builds a Fixture outside its timed loop. The fixture fills the tables
// and publishes its pool as the global one, which has to come before query_logs_page because that
// call is handed no pool. The read benchmarks differ just in the parameters they give run_query,
// while the insert benchmark goes through LogsDb on the fixture's own pool.
constexpr int kRows = 10'000;

Log entry(int i) {
  Log log;
  log.id = fmt::format("seed-{:05}", i);
  // One entry every 4 minutes over about four weeks, alternating the two stored forms.
  const int minutes = i * 4;
  // Seeded rows stay inside the month: i = 9,999 gives 39,996 minutes and so day 28. As a trace, i
  // = 725 gives 2,900 minutes, which is day 3 at 00:20, and being odd it is stored as
  // 2025-03-03T00:20:00.250+00:00.
  const int day = 1 + minutes / (24 * 60);
  const int hour = (minutes / 60) % 24;
  const int minute = minutes % 60;
  log.timestamp = i % 2 == 0
                      ? fmt::format("2025-03-{:02} {:02}:{:02}:00", day, hour, minute)
                      : fmt::format("2025-03-{:02}T{:02}:{:02}:00.250+00:00", day, hour, minute);
  // Multiples of 10 are tested first, so i = 70 becomes monitoring.started although its status
  // below is still error.
  log.event_type =
      i % 10 == 0 ? "monitoring.started" : (i % 7 == 0 ? "upload.failed" : "upload.completed");
  log.file_name = fmt::format("IMG_{:05}.jpg", i);
  log.file_size = 1'000'000 + i;
  log.media_type = "photo";
  log.target_id = i % 2 == 0 ? "t1" : "t2";
  log.target_name = "Formatura";
  log.target_type = "album";
  log.status = i % 7 == 0 ? "error" : "success";
  if (i % 7 == 0) log.error = "timeout";
  log.retries = i % 3;
  return log;
}

struct Fixture {
  database::PoolHandle pool;

  Fixture() {
    const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench-activity-log";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    pool = *database::Pool::open(dir / "tovrel.db");
    {
      auto conn = pool->get();
      (void)database::create_all_tables(conn->get());
      (void)conn->get().execute_batch(
          "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura'), "
          "('t2', 'evento', 'Casamento');");
    }
    auto conn = pool->get();
    (void)conn->get().execute_batch("BEGIN");
    // One transaction around the whole loop means a single commit for 10,000 rows instead of one
    // per insert.
    for (int i = 0; i < kRows; ++i) {
      const Log log = entry(i);
      (void)conn->get().execute(
          "INSERT INTO logs (id, event_type, level, message, details, target_id, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {log.id, *log.event_type, database::repositories::map_status_to_level(log.status),
           fmt::format("Upload {}: {}", log.status, log.error.value_or(log.file_name)),
           database::repositories::LogDetails::of(log).to_text(), log.target_id, log.timestamp});
    }
    (void)conn->get().execute_batch("COMMIT");
    database::set_global_pool(pool);
  }
  ~Fixture() { (void)database::take_global_pool(); }
};

void run_query(benchmark::State& state, const LogsQueryParams& params) {
  Fixture fixture;
  std::int64_t total = 0;
  for (auto _ : state) {
    auto r = database::repositories::query_logs_page(params);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    total = r->total;
    benchmark::DoNotOptimize(r->items.data());
  }
  // Shows the total from the last pass, so a filter that matched nothing is visible beside its
  // timing.
  state.counters["matching"] = static_cast<double>(total);
}

void BM_UnfilteredFirstPage(benchmark::State& state) {
  run_query(state, LogsQueryParams{.page = 1, .per_page = 50});
}
BENCHMARK(BM_UnfilteredFirstPage)->Unit(benchmark::kMillisecond);

void BM_ThreeDayRange(benchmark::State& state) {
  // At 360 entries a day, the seeded rows dated 10 to 12 March are i = 3,240 to 4,319, or 1,080
  // rows.
  run_query(state,
            LogsQueryParams{
                .page = 1, .per_page = 50, .date_from = "2025-03-10", .date_to = "2025-03-12"});
}
BENCHMARK(BM_ThreeDayRange)->Unit(benchmark::kMillisecond);

void BM_TextSearch(benchmark::State& state) {
  // Names are zero-padded to five digits, so this prefix fits IMG_04200 to IMG_04299, 100 of the
  // seeded names.
  run_query(state, LogsQueryParams{.page = 1, .per_page = 50, .search = "IMG_042"});
}
BENCHMARK(BM_TextSearch)->Unit(benchmark::kMillisecond);

void BM_AddLog(benchmark::State& state) {
  Fixture fixture;
  LogsDb logs(fixture.pool);
  int i = kRows;
  for (auto _ : state) {
    Log log = entry(i);
    // The prefix keeps these ids apart from the seeded ones, and the counter keeps them apart from
    // each other.
    log.id = fmt::format("added-{}", i++);
    if (auto r = logs.add_log(std::move(log)); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddLog)->Unit(benchmark::kMicrosecond);

}  // namespace
