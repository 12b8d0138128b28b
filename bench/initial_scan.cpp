// The initial scan of a tree of 100,000 one-byte photos in 1,000 folders: the real scan with the
// real intake into a fresh user database, beside a bare walk of the same tree and beside the
// intake's per-file statements run in a tight loop on one connection.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actors/monitoring/discovery/monitoring_upload.hpp"
#include "actors/monitoring/discovery/scanner.hpp"
#include "database/connection.hpp"
#include "database/repositories/file_discovery.hpp"
#include "database/repositories/file_discovery/workflow.hpp"
#include "database/repositories/folder_batch.hpp"
#include "database/schema.hpp"
#include "shared/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace discovery = tovrel::actors::monitoring::discovery;
namespace repo = tovrel::database::repositories;
using tovrel::database::Connection;

// The tree holds 1,000 × 100 = 100,000 files, and kFiles is both the count the scan and the walk
// must reach and the number behind each files_per_s rate. ensure_tree tests only that its marker
// exists, so after a change here the old tree has to be removed by hand.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

fs::path bench_dir() { return fs::path(TOVREL_TEST_WORK_DIR) / "bench" / "initial_scan"; }
fs::path tree() { return bench_dir() / "Fotos"; }

// The zero padding gives names of equal length: file 7 of folder 12 is
// evento_0012/IMG_0012_007.jpg. The tree on disk and the records for the statement loop both use
// these two functions, so the workloads share the same paths.
std::string folder_name(int f) { return fmt::format("evento_{:04}", f); }
std::string file_name(int f, int i) { return fmt::format("IMG_{:04}_{:03}.jpg", f, i); }

// Made once; later runs find the marker and reuse the tree.
void ensure_tree() {
  // The marker is written last. A run stopped halfway leaves none, so the next one removes the
  // partial tree and begins again instead of measuring too few files.
  const auto marker = bench_dir() / "tree.ready";
  if (fs::exists(marker)) return;
  fs::remove_all(tree());
  for (int f = 0; f < kFolders; ++f) {
    const auto dir = tree() / folder_name(f);
    fs::create_directories(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const int fd = ::open((dir / file_name(f, i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
      ::close(fd);
    }
  }
  std::ofstream(marker) << kFiles;
}

// A user database of its own for one iteration, with the target and its monitoring.
struct FreshDb {
  tovrel::database::PoolHandle pool;
  std::int64_t monitoring_id = 0;

  // Each number has its own directory, wiped first, so rows of an earlier run cannot turn the
  // inserts into updates or conflicts.
  explicit FreshDb(int n) {
    const auto dir = bench_dir() / fmt::format("db-{}", n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    pool = tovrel::database::Pool::open(dir / "tovrel.db").value();
    auto conn = pool->get().value();
    (void)tovrel::database::create_all_tables(*conn).value();
    (void)conn->execute("INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Bench')")
        .value();
    (void)conn
        ->execute(
            "INSERT INTO monitorings (target_id, root_path, status) VALUES ('t1', ?1, "
            "'active')",
            {tree().string()})
        .value();
    // SQLite keeps this value per connection for the latest insert, so it must be read right after
    // the monitorings insert and on the same connection.
    monitoring_id = conn->last_insert_rowid();
  }
  // The pool is set before the flag, so code that sees the flag raised finds a pool. The
  // destructor goes the other way round.
  void publish() {
    tovrel::database::set_global_pool(pool);
    tovrel::database::DATABASE_READY.store(true);
  }
  // Runs for a database that was never published too, as in the statement loop; the global pool is
  // then simply set to null again.
  ~FreshDb() {
    tovrel::database::DATABASE_READY.store(false);
    tovrel::database::set_global_pool(nullptr);
  }
};

// Only the scan call is timed. Making, publishing, checking and closing the database happen while
// the clock is paused, and one checksum channel serves all iterations.
void BM_InitialScanWithIntake(benchmark::State& state) {
  ensure_tree();
  auto checksum = tovrel::runtime::Channel<tovrel::actors::monitoring::ChecksumMessage>::create();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<FreshDb>(n++);
    // The scan receives no pool as an argument, so the fresh database is made the global one
    // before it starts.
    db->publish();
    state.ResumeTiming();
    auto stats =
        discovery::discover_recursive_impl("t1", tree().string(), tree().string(), checksum, true);
    state.PauseTiming();
    if (!stats) {
      // A failed or short scan is reported as an error, because the rate below assumes 100,000
      // files per iteration whatever was really processed.
      state.SkipWithError(stats.error().c_str());
    } else if (stats->files_processed != kFiles) {
      state.SkipWithError("not every file was queued");
    } else {
      // These are overwritten in each iteration, so the report shows the last scan's values, not a
      // mean.
      state.counters["process_file_ms"] = static_cast<double>(stats->process_file_duration_ms);
      state.counters["folder_cache_ms"] = static_cast<double>(stats->folder_cache_duration_ms);
    }
    // Dropped by hand while the clock is paused; left to the end of the scope, the closing would
    // fall after ResumeTiming and be measured.
    db.reset();
    state.ResumeTiming();
  }
  // The library multiplies the value by the iterations and divides by the time: 3 scans in 20 s
  // give 3 × 100,000 / 20 = 15,000 files per second.
  state.counters["files_per_s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_InitialScanWithIntake)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts regular files depth first. Subfolders are collected and entered after closedir, so one
// directory handle is open at a time however deep the tree is. A folder that cannot be opened
// counts as 0, which the caller notices as a wrong total.
std::size_t walk(const std::string& dir) {
  std::size_t files = 0;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither counted nor entered and cannot
    // cause a loop. An entry that vanished since readdir is passed over.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) subfolders.push_back(path);
    if (S_ISREG(st.st_mode)) ++files;
  }
  ::closedir(listing);
  for (const auto& sub : subfolders) files += walk(sub);
  return files;
}

void BM_BareWalk(benchmark::State& state) {
  ensure_tree();
  for (auto _ : state) {
    if (walk(tree().string()) != kFiles) state.SkipWithError("tree incomplete");
  }
  state.counters["files_per_s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The statements one intake runs for a new photo in a subfolder without a remote folder, in
// the intake's order, on one connection held for the whole loop.
void intake_statements(Connection& c, const repo::DiscoveredFile& file, const std::string& folder,
                       const std::string& root) {
  // Unlike assert, this also stops a build with NDEBUG, so a failed statement cannot pass as a
  // fast one.
  auto must = [](bool ok) {
    if (!ok) std::abort();
  };
  auto monitoring = c.query_optional<std::int64_t>(
      "SELECT id FROM monitorings WHERE target_id = ?1 AND deleted_at IS NULL", {"t1"},
      [](const tovrel::database::Row& r) { return r.get<std::int64_t>(0); });
  // The outer value says the query succeeded, the inner one that a row was found; both are
  // required here, and **monitoring below is the id itself.
  must(monitoring && *monitoring);
  auto file_id = repo::file_discovery::insert_or_update_file(c, file);
  must(file_id.has_value());
  auto verdict = c.query_optional<std::string>(
      "SELECT status FROM monitoring_files WHERE file_id = ?1 AND target_id = ?2", {*file_id, "t1"},
      [](const tovrel::database::Row& r) { return r.get<std::string>(0); });
  // Here the row must be absent: each file goes once through a fresh database, so an existing
  // verdict means the loop is not measuring new photos.
  must(verdict && !*verdict);
  // Only success is checked and the id is dropped; the lookup is repeated inside the transaction,
  // where its result is used.
  must(repo::query_folder_id_for_path(c, "t1", folder, "photo").has_value());
  must(c.execute("INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, "
                 "subfolder, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now')) "
                 "ON CONFLICT(file_id, target_id) DO NOTHING",
                 {*file_id, "t1", **monitoring, root, folder, "valid"})
           .has_value());
  {
    // Immediate takes SQLite's write lock at the start, so no other writer can add an upload
    // between the check for an existing one and the insert.
    auto tx = c.transaction(tovrel::database::TxMode::Immediate);
    must(tx.has_value());
    auto existing = tx->connection().query_optional<std::string>(
        "SELECT id FROM uploads WHERE file_id = ?1 AND target_id = ?2 LIMIT 1", {*file_id, "t1"},
        [](const tovrel::database::Row& r) { return r.get<std::string>(0); });
    must(existing && !*existing);
    auto folder_id = repo::query_folder_id_for_path(tx->connection(), "t1", folder, "photo");
    must(folder_id.has_value());
    // The values are bound by position and must keep the order of kInsertMonitoringUploadSql;
    // folder is passed twice on purpose of that order, and the status comes last.
    must(tx->connection()
             .execute(discovery::kInsertMonitoringUploadSql,
                      {tovrel::shared::new_uuid_v4(), *file_id, "t1", **monitoring, file.file_name,
                       file.full_path, file.file_size, file.file_mime, file.file_extension,
                       file.media_type.value_or("other"), file.checksum, *folder_id, folder, folder,
                       "preparing"})
             .has_value());
    must(tx->commit().has_value());
  }
  // A missing preference is fine: only the query's success is required, not a row.
  must(c.query_optional<std::string>(
            "SELECT value FROM preferences WHERE key = ?1",
            {discovery::kLocalChecksumDedupePreference},
            [](const tovrel::database::Row& r) { return r.get<std::string>(0); })
           .has_value());
}

// The 100,000 records are built before the loop, so formatting paths is not timed. They are stored
// folder by folder, which lets the loop derive the folder from the index: k = 250 gives 250 / 100
// = 2, evento_0002.
void BM_IntakeStatementsOnOneConnection(benchmark::State& state) {
  ensure_tree();
  const std::string root = tree().string();
  std::vector<repo::DiscoveredFile> files;
  files.reserve(kFiles);
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFilesPerFolder; ++i) {
      repo::DiscoveredFile file;
      file.directory_path = root + "/" + folder_name(f);
      file.file_name = file_name(f, i);
      file.full_path = file.directory_path + "/" + file.file_name;
      file.file_size = 1;
      file.file_mime = "image/jpeg";
      file.file_extension = "jpg";
      file.media_type = "photo";
      files.push_back(std::move(file));
    }
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Numbers from 100 up keep these directories apart from those of the scan benchmark, which
    // counts from 0. The database is not published, since the statements get their connection
    // directly.
    auto db = std::make_unique<FreshDb>(100 + n++);
    std::optional<tovrel::database::PooledConnection> conn(db->pool->get().value());
    state.ResumeTiming();
    for (int k = 0; k < kFiles; ++k) {
      intake_statements(**conn, files[static_cast<std::size_t>(k)],
                        folder_name(k / kFilesPerFolder), root);
    }
    state.PauseTiming();
    // The connection goes back before the pool it came from is dropped, both with the clock
    // paused.
    conn.reset();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["files_per_s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IntakeStatementsOnOneConnection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
