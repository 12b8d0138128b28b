// The workers' road through the queue: claim 20 pending uploads and complete each one, through
// the repository (pooled connections, write retry, held ids, cache invalidation) against the
// same statement texts prepared per use on one raw connection. Rows with files, remote folders
// and target metrics; when the queue runs dry the rows are reset with the timer paused.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/repositories/queue/actor_queue.hpp"
#include "database/repositories/queue/held_uploads.hpp"
#include "database/schema.hpp"
#include "support/database/pool_slot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrel::database;
namespace queue = repositories::queue;
namespace statements = queue::statements;

// Sets the queue repository against direct SQL for claiming uploads and completing them. Each
// benchmark opens its own database file, fills it with seed, then repeats a round: claim one
// batch, complete each job in it, or call reset when the claim comes back empty. raw_claim and
// raw_complete wrap the statements in explicit transactions on a single connection. The rate is
// taken from completed jobs, not from rounds, because a round that only finds the queue empty
// completes nothing.
constexpr int kRows = 2'000;
// Full batches empty the queue in 2,000 / 20 = 100 claims; the next one finds nothing and leads to
// a reset.
constexpr std::size_t kBatch = 20;

// Unlike assert, it evaluates its argument in every build, so statements with side effects can be
// passed straight in.
void must(bool ok) {
  if (!ok) std::abort();
}

fs::path bench_file(const char* name) {
  const auto dir = fs::path(TOVREL_TEST_WORK_DIR) / "bench" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "tovrel.db";
}

// Expects an empty database, since the target ids are fixed. The first batch ends with BEGIN and
// the COMMIT comes after the loop, so all rows go in as one transaction instead of paying for a
// commit per insert.
void seed(Connection& c) {
  must(create_all_tables(c).has_value());
  must(c.execute_batch(
            "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura');"
            "INSERT INTO target_metrics (target_id) VALUES ('t1');"
            "INSERT INTO target_folders (target_id, local_path, nome, remote_id_foto, "
            "remote_id_video) VALUES ('t1', 'a', 'a', 100, 200), ('t1', 'b', 'b', 101, 201);"
            "BEGIN;")
           .has_value());
  for (int i = 0; i < kRows; ++i) {
    const std::string name = fmt::format("IMG_{:05}.{}", i, i % 10 == 0 ? "mov" : "jpg");
    const char* media = i % 10 == 0 ? "video" : "photo";
    must(c.execute("INSERT INTO files (directory_path, file_name, full_path, file_size, "
                   "media_type) VALUES ('/fotos', ?, ?, 1000, ?)",
                   {name, "/fotos/" + name, media})
             .has_value());
    // Matches the remote ids of the two target_folders rows above. Photo 7 gets 100 + 1 = 101 and
    // photo 8 gets 100. Video 10 gets 200, as does every video, because multiples of ten are even.
    const std::int64_t folder = (i % 10 == 0 ? 200 : 100) + i % 2;
    // last_insert_rowid() is evaluated before this insert runs, so it still gives the id of the
    // files row just added.
    must(
        c.execute("INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, "
                  "media_type, folder_id, status) VALUES (?, 't1', ?, ?, ?, 1000, ?, ?, 'pending')",
                  {fmt::format("u{:05}", i), c.last_insert_rowid(), name, "/fotos/" + name, media,
                   folder})
            .has_value());
  }
  must(c.execute_batch("COMMIT").has_value());
}

// Emptying target_midias keeps it from growing with every refill. The metrics and folder rows are
// left as the completions made them.
void reset(Connection& c) {
  must(c.execute_batch("UPDATE uploads SET status = 'pending', progress = 0, retries = 0, "
                       "remote_id = NULL, uploaded_at = NULL; DELETE FROM target_midias;")
           .has_value());
}

void BM_RepositoryClaimAndComplete(benchmark::State& state) {
  auto pool = Pool::open(bench_file("queue-api"));
  must(pool.has_value());
  {
    // The enclosing block returns the seeding connection to the pool before the timed calls check
    // out their own.
    auto c = (*pool)->get();
    must(c.has_value());
    seed(**c);
  }
  // The queue functions take no pool argument, so the global one has to be set before the first
  // claim.
  set_global_pool(*pool);
  std::int64_t done = 0;
  for (auto _ : state) {
    auto claimed = queue::claim_pending_uploads_batch(kBatch);
    if (!claimed) {
      state.SkipWithError(claimed.error().c_str());
      break;
    }
    if (claimed->empty()) {
      state.PauseTiming();
      auto c = (*pool)->get();
      must(c.has_value());
      reset(**c);
      state.ResumeTiming();
      continue;
    }
    for (const auto& job : *claimed) {
      // The remote id starts at 1 and keeps rising across resets, so no two completions in a run
      // share one.
      if (auto r = queue::mark_upload_completed(job.id, 1 + done); !r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      // A reset makes the same ids pending again, so a hold left from this round would outlast the
      // job it was for.
      queue::held_uploads::release(job.id);
      ++done;
    }
  }
  state.SetItemsProcessed(done);
  (void)take_global_pool();
}
BENCHMARK(BM_RepositoryClaimAndComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one claim reads per row: the fields the completion needs afterwards.
struct RawJob {
  std::string id;
};

std::vector<RawJob> raw_claim(Connection& c) {
  // IMMEDIATE takes SQLite's write lock up front, so no other writer can change the picked rows
  // between the select and the update.
  must(c.execute_batch("BEGIN IMMEDIATE").has_value());
  std::vector<RawJob> jobs;
  {
    auto select = c.prepare(statements::claim_select(""));
    must(select.has_value() && select->bind(1, static_cast<std::int64_t>(kBatch)).has_value());
    while (select->step().value_or(false)) {
      auto row = select->row();
      // Only the id is kept, but the other fields are decoded too so that the row reading is paid
      // for; DoNotOptimize keeps the compiler from dropping that work.
      queue::PendingUpload p;
      p.id = *row.get<std::string>(0);
      p.target_id = *row.get<std::string>(1);
      p.target_type = row.get<std::optional<std::string>>(2)->value_or("album");
      p.file_id = *row.get<std::optional<std::int64_t>>(3);
      p.file_path = *row.get<std::string>(4);
      p.file_name = *row.get<std::string>(5);
      p.file_size = *row.get<std::int64_t>(6);
      p.folder_id = *row.get<std::optional<std::int64_t>>(7);
      p.media_type = *row.get<std::optional<std::string>>(8);
      p.retries = *row.get<std::int32_t>(10);
      benchmark::DoNotOptimize(p);
      jobs.push_back({p.id});
    }
  }
  if (!jobs.empty()) {
    // Two parameters per job, the id and then a null, so a batch of 20 binds 40 values. The update
    // text is built for the same number of jobs.
    Params picked;
    for (const auto& j : jobs) {
      picked.emplace_back(j.id);
      picked.emplace_back(std::nullopt);
    }
    must(c.execute(statements::claim_update(jobs.size()), picked).has_value());
  }
  // Also runs when nothing was claimed, to end the transaction and release the write lock.
  must(c.execute_batch("COMMIT").has_value());
  return jobs;
}

void raw_complete(Connection& c, const std::string& id, std::int64_t remote_id) {
  std::string target, media, name;
  std::optional<std::int64_t> folder;
  {
    // The values are copied out and the statement ends with this block, before the write
    // transaction begins.
    auto read = c.prepare(statements::kCompletionRead);
    must(read.has_value() && read->bind(1, id).has_value() && read->step().value_or(false));
    const Row row = read->row();
    target = *row.get<std::string>(0);
    // A null media type counts as a photo, which also selects the photo form of the metrics and
    // folder statements.
    media = row.get<std::optional<std::string>>(1)->value_or("photo");
    folder = *row.get<std::optional<std::int64_t>>(2);
    name = *row.get<std::string>(3);
  }
  const bool video = media == "video";
  must(c.execute_batch("BEGIN").has_value());
  // Exactly one row must change; an unknown id or a failed statement both give 0 here and abort.
  must(c.execute(statements::kCompletionUpload, {remote_id, id}).value_or(0) == 1);
  must(c.execute(statements::completion_metrics(video), {target}).has_value());
  // An upload without a folder skips the folder counter, and the media row below stores 0 in its
  // place.
  if (folder) must(c.execute(statements::completion_folder(video), {target, *folder}).has_value());
  must(c.execute(statements::kCompletionMidia, {target, remote_id, name, folder.value_or(0), media})
           .has_value());
  must(c.execute_batch("COMMIT").has_value());
}

void BM_RawClaimAndComplete(benchmark::State& state) {
  auto c = Connection::open(bench_file("queue-raw"));
  must(c.has_value() && c->execute_batch(PREFERRED_PRAGMA_BATCH).has_value());
  seed(*c);
  std::int64_t done = 0;
  for (auto _ : state) {
    const auto jobs = raw_claim(*c);
    if (jobs.empty()) {
      state.PauseTiming();
      reset(*c);
      state.ResumeTiming();
      continue;
    }
    for (const auto& job : jobs) raw_complete(*c, job.id, 1 + done++);
  }
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_RawClaimAndComplete)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
