// The polled statistics and the list pages on databases of 1,000, 10,000 and 100,000 uploads of
// one monitored target (and a small second one), filled through the program's repositories:
// files, verdicts and queued uploads, then a run's mix of statuses. Each benchmark reports the
// median of 7 calls in ms ("median_ms", and the thread's CPU time "median_cpu_ms"); per-run
// lines go to stderr.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <time.h>

#include "database/connection.hpp"
#include "database/repositories/file_discovery/actor_helpers.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/repositories/monitor.hpp"
#include "database/repositories/monitor_stats.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/uploads_pagination.hpp"
#include "database/schema.hpp"
#include "interface/monitoring/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrel::database;
namespace repo = repositories;
namespace up = repositories::uploads_pagination;

// Ends the whole process, not just the benchmark: later ones would otherwise run on a database
// that is only partly filled.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "list_statements: %s failed\n", what);
    std::abort();
  }
}

// Opens (once per size) a database of `rows` uploads and publishes its pool.
void use_database(std::int64_t rows) {
  // Keeps each filled pool open until the process ends. A later call for the same size only makes
  // that pool the global one again, so the costly filling happens once per size and run.
  static std::map<std::int64_t, PoolHandle> pools;
  if (auto it = pools.find(rows); it != pools.end()) {
    set_global_pool(it->second);
    DATABASE_READY.store(true);
    return;
  }
  const auto dir =
      fs::path(TOVREL_TEST_WORK_DIR) / "bench" / fmt::format("list-statements-{}", rows);
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pool = Pool::open(dir / std::string(DB_FILE_NAME));
  must(pool.has_value(), "open");
  // Published before the filling, because insert_upload_queue below is given no connection.
  set_global_pool(*pool);
  DATABASE_READY.store(true);
  {
    auto c = (*pool)->get();
    must(c.has_value(), "checkout");
    must(create_all_tables(**c).has_value(), "schema");
    // The order of the monitorings fixes their ids in the new database: 1 for 'big' and 2 for
    // 'small', the numbers used in the loop below.
    must((*c)->execute_batch(
                 "INSERT INTO targets (id, type, name) VALUES ('big', 'album', 'Formatura'), "
                 "('small', 'evento', 'Festa');"
                 "INSERT INTO monitorings (target_id, root_path, status) VALUES "
                 "('big', '/fotos/big', 'active'), ('small', '/fotos/small', 'active');")
             .has_value(),
         "targets");
  }
  const auto started = std::chrono::steady_clock::now();
  // Files and verdicts are committed 2,000 at a time rather than one by one, which spares a commit
  // per row. With 1,000 rows std::min cuts the only chunk short.
  constexpr std::int64_t kChunk = 2'000;
  for (std::int64_t first = 0; first < rows; first += kChunk) {
    std::vector<repo::queue::PendingUpload> queued;
    {
      auto c = (*pool)->get();
      must(c.has_value(), "checkout");
      auto tx = (*c)->transaction();
      must(tx.has_value(), "begin");
      for (std::int64_t i = first; i < std::min(rows, first + kChunk); ++i) {
        // One file in 50 goes to the small target: 20 of 1,000.
        const bool small = i % 50 == 0;
        const std::string target = small ? "small" : "big";
        const std::int64_t monitoring = small ? 2 : 1;
        repo::DiscoveredFile file;
        // A folder takes 200 consecutive indexes, so i = 450 lands in folder 002.
        file.directory_path = fmt::format("/fotos/{}/{:03}", target, i / 200);
        // 7919 shares no factor with the three sizes, so each name occurs once but not in
        // insertion order, and sorting by name has real work to do. With 10,000 rows, i = 1 gives
        // IMG_007919 and i = 2 gives 15838 % 10000, IMG_005838.
        file.file_name = fmt::format("IMG_{:06}.jpg", (i * 7919) % rows);
        file.full_path = file.directory_path + "/" + file.file_name;
        // Sizes are spread from 1,000,000 to 9,999,999 bytes; i = 1 gives 1,104,729.
        file.file_size = 1'000'000 + (i * 104729) % 9'000'000;
        file.media_type = i % 20 ? "photo" : "video";
        auto id = repo::file_discovery::insert_or_update_file(**c, file);
        must(id.has_value(), "file");
        // Indexes 3, 28, 53 and so on get a verdict but no upload, so 1,000 rows make 1,000 files
        // and 960 uploads. None of them belongs to the small target, whose indexes are multiples
        // of 50.
        const char* verdict = i % 25 == 3 ? "in_server" : "valid";
        must(repo::file_discovery::insert_monitoring_file_complete(
                 **c, *id, target, monitoring, "/fotos/" + target, fmt::format("{:03}", i / 200),
                 std::string(verdict))
                 .has_value(),
             "verdict");
        if (std::string_view(verdict) != "valid") continue;
        repo::queue::PendingUpload u;
        // The multiplication scatters the first eight hex digits so that ids do not sort by
        // insertion, and the index at the end keeps them unique. For i = 1 the id is
        // 9e3779b1-0000-4000-8000-000000000001.
        u.id = fmt::format("{:08x}-0000-4000-8000-{:012}", (i * 2654435761u) & 0xffffffffu, i);
        u.target_id = target;
        u.file_id = *id;
        u.file_path = file.full_path;
        u.file_name = file.file_name;
        u.file_size = file.file_size;
        u.media_type = file.media_type;
        u.monitoring_id = monitoring;
        queued.push_back(std::move(u));
      }
      must(tx->commit().has_value(), "commit");
    }
    // Runs after the commit and once the chunk's connection is back: SQLite allows one writer at a
    // time, so an open transaction would block these inserts, and the file ids must be visible to
    // them.
    for (const auto& u : queued) must(repo::queue::insert_upload_queue(u).has_value(), "upload");
  }
  // A run's mix: most done, some waiting, sending, failed, cancelled and waiting for a folder.
  {
    auto c = (*pool)->get();
    must(c.has_value(), "checkout");
    // Of 50 consecutive rowids 4 become pending, 1 uploading, 2 failed, 1 cancelled, 2 preparing
    // and 40 done. Done rows get progress 100, the others rowid % 97: rowid 153 has remainder 3,
    // so it is pending with progress 56.
    must((*c)->execute_batch(
                 "UPDATE uploads SET status = CASE rowid % 50 WHEN 0 THEN 'pending' "
                 "WHEN 1 THEN 'pending' WHEN 2 THEN 'pending' WHEN 3 THEN 'pending' "
                 "WHEN 4 THEN 'uploading' WHEN 5 THEN 'failed' WHEN 6 THEN 'failed' "
                 "WHEN 7 THEN 'cancelled' WHEN 8 THEN 'preparing' WHEN 9 THEN 'preparing' "
                 "ELSE 'done' END, progress = CASE WHEN rowid % 50 >= 10 THEN 100 "
                 "ELSE rowid % 97 END")
             .has_value(),
         "statuses");
  }
  std::fprintf(stderr, "list_statements: %lld rows filled in %.1f s\n",
               static_cast<long long>(rows),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  // Stored only once the filling is complete, so a cached pool always has its full set of rows.
  pools.emplace(rows, *pool);
}

// CPU time of the calling thread, in ms: a loaded machine stretches the wall time, not this.
double thread_cpu_ms() {
  // Work that a call hands to another thread is not counted here.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Median of 7 calls, wall and CPU time, in ms.
void measure(benchmark::State& state, const std::string& label, const std::function<bool()>& call) {
  // The database must be the global one before the first call, since the measured functions take
  // no connection. The size comes from the benchmark's argument.
  use_database(state.range(0));
  must(call(), label.c_str());  // warm
  std::vector<double> ms;
  std::vector<double> cpu;
  for (auto _ : state) {
    ms.clear();
    cpu.clear();
    // The seven calls sit inside a single benchmark iteration, so the library's own time covers
    // all seven; the counters below hold the time per call.
    for (int i = 0; i < 7; ++i) {
      const double c0 = thread_cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      must(call(), label.c_str());
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      cpu.push_back(thread_cpu_ms() - c0);
    }
  }
  // Index 3 is the fourth of seven sorted values. Wall and CPU times are sorted apart, so the two
  // medians may come from different calls.
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["median_ms"] = ms[3];
  state.counters["median_cpu_ms"] = cpu[3];
  std::fprintf(stderr, "list_statements: %s rows=%lld median_ms=%.2f median_cpu_ms=%.2f\n",
               label.c_str(), static_cast<long long>(state.range(0)), ms[3], cpu[3]);
}

// As in the other benchmarks here, only success is checked; the answer is built and dropped within
// the measured time.
void BM_MonitorStats(benchmark::State& s) {
  measure(s, "get_monitor_stats", [] { return repo::get_monitor_stats("big").has_value(); });
}
void BM_AllMonitorStats(benchmark::State& s) {
  measure(s, "get_all_monitor_stats", [] { return repo::get_all_monitor_stats().has_value(); });
}
void BM_UploadsStats(benchmark::State& s) {
  up::UploadsQueryParams p;
  p.target_id = "big";
  measure(s, "get_uploads_stats", [p] { return up::get_uploads_stats(p).has_value(); });
}
void BM_AllUploadsStats(benchmark::State& s) {
  measure(s, "get_uploads_stats(all)", [] { return up::get_uploads_stats({}).has_value(); });
}
void BM_TargetsStats(benchmark::State& s) {
  measure(s, "get_targets_stats", [] {
    return repo::get_targets_stats({"big", "small"}).has_value();
  });
}
void BM_AllMonitorings(benchmark::State& s) {
  measure(s, "get_all_monitorings", [] { return repo::get_all_monitorings().has_value(); });
}

// Rows the page's filter lists, for its page count.
std::int64_t listed_uploads(const up::UploadsQueryParams& p) {
  // A copy, so the caller's page size stays as it was. Only the total of the answer is used.
  up::UploadsQueryParams count = p;
  count.per_page = 0;
  auto answer = up::query_uploads_page(count);
  must(answer.has_value(), "count");
  return answer->total;
}

// A queue page: of the big target or of every target, of every status or of some; where 0 first,
// 1 middle, 2 last.
struct QueueScope {
  // The pointers refer to string literals, which outlive the registration code; the benchmarks run
  // long after it has returned.
  const char* name;
  const char* target;  // nullptr: every target (the queues page)
  const char* status;  // nullptr: every status
};

void BM_QueuePage(benchmark::State& s, QueueScope scope, const char* order_by, const char* dir,
                  int where) {
  // Needed before measure does the same, because the page count is read from this database first.
  // The second call finds the pool in the map.
  use_database(s.range(0));
  up::UploadsQueryParams p;
  if (scope.target) p.target_id = scope.target;
  if (scope.status) p.status = scope.status;
  // Rounds up to whole pages of 50: 960 uploads give 1009 / 50 = 20, so the middle page is 10 and
  // the last 20. An empty list still counts as one page.
  const std::int64_t pages = std::max<std::int64_t>(1, (listed_uploads(p) + 49) / 50);
  p.per_page = 50;
  p.order_by = order_by;
  p.order_dir = dir;
  p.page = static_cast<std::uint64_t>(where == 0 ? 1 : where == 1 ? pages / 2 : pages);
  measure(s,
          fmt::format("query_uploads_paginated {} {} {} {}", scope.name, order_by, dir,
                      where == 0   ? "first"
                      : where == 1 ? "middle"
                                   : "last"),
          [p] { return up::query_uploads_page(p).has_value(); });
}

void BM_FilesPage(benchmark::State& s, const char* mode, const char* order_by, const char* dir,
                  int where) {
  use_database(s.range(0));
  tovrel::interface::monitoring::MonitoringFilesQueryParams p;
  p.target_id = "big";
  p.mode = mode;
  // The first query serves only to read the total; page size, order and page number are set
  // afterwards for the measured one.
  p.per_page = 0;
  auto counted = tovrel::interface::monitoring::query_monitoring_files_page(p);
  must(counted.has_value(), "count");
  const std::int64_t pages = std::max<std::int64_t>(1, (counted->total + 49) / 50);
  p.per_page = 50;
  p.order_by = order_by;
  p.order_dir = dir;
  p.page = static_cast<std::uint64_t>(where == 0 ? 1 : where == 1 ? pages / 2 : pages);
  measure(
      s,
      fmt::format("query_monitoring_files_paginated {} {} {} {}", mode, order_by, dir,
                  where == 0   ? "first"
                  : where == 1 ? "middle"
                               : "last"),
      [p] { return tovrel::interface::monitoring::query_monitoring_files_page(p).has_value(); });
}

// Starts without an arrow because it is written after one. One iteration is enough, as measure
// repeats the call itself.
#define SIZES Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MonitorStats)->SIZES;
BENCHMARK(BM_AllMonitorStats)->SIZES;
BENCHMARK(BM_UploadsStats)->SIZES;
BENCHMARK(BM_AllUploadsStats)->SIZES;
BENCHMARK(BM_TargetsStats)->SIZES;
BENCHMARK(BM_AllMonitorings)->SIZES;

// Initialising this constant registers the benchmarks before main runs; the 0 only gives it a
// value. The queue loops make 4 × 4 × 2 × 3 = 96 entries, 288 runs over the three sizes.
const int kRegistered = [] {
  for (const QueueScope scope :
       {QueueScope{"target", "big", nullptr}, QueueScope{"all", nullptr, nullptr},
        QueueScope{"done", nullptr, "done"},
        QueueScope{"target-failed", "big", "failed,cancelled"}}) {
    for (const char* order_by : {"created_at", "progress", "file_name", "file_size"}) {
      for (const char* dir : {"DESC", "ASC"}) {
        for (int where = 0; where < 3; ++where) {
          benchmark::RegisterBenchmark(
              fmt::format("BM_QueuePage/{}/{}/{}/{}", scope.name, order_by, dir, where).c_str(),
              [=](benchmark::State& s) { BM_QueuePage(s, scope, order_by, dir, where); })
              ->SIZES;
        }
      }
    }
  }
  // 5 modes × 4 orders × 2 directions × 3 positions give 120 entries, 360 runs over the three
  // sizes.
  for (const char* mode : {"discovered", "ignored", "uploaded", "enqueued", "active"}) {
    for (const char* order_by : {"created_at", "status", "file_name", "file_size"}) {
      for (const char* dir : {"DESC", "asc"}) {
        for (int where = 0; where < 3; ++where) {
          benchmark::RegisterBenchmark(
              fmt::format("BM_FilesPage/{}/{}/{}/{}", mode, order_by, dir, where).c_str(),
              [=](benchmark::State& s) { BM_FilesPage(s, mode, order_by, dir, where); })
              ->SIZES;
        }
      }
    }
  }
  return 0;
}();

}  // namespace
