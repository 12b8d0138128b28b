// 5,000 photos of 64 KiB: the upload pipeline (queue, pool and metrics actors at their
// production settings over 'pending' rows) against a minimal libcurl client making the same
// three requests per file (presigned link, storage PUT, registration) over 16 connections to
// the same fake, and, for reference, 16 `curl` processes PUTting the files to links taken
// beforehand. The two sides alternate, each run in a process of its own (the actors live as
// long as their process), so a noisy machine slows both alike. Reports files per second of
// each side (medians), the pipeline's share of the baseline (median of adjacent pairs), the
// largest write-ahead log seen, the pipeline's write transactions per file, its remaps per file
// (unmaps of the database file's memory map by SQLite) and the share of its run that the write
// gate was held, with the processor time per file of each side's process (the in-process fake
// included) and its peak memory. Per-run lines go to stderr.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actors/upload/metrics_actor.hpp"
#include "actors/upload/pool_actor.hpp"
#include "actors/upload/queue_actor.hpp"
#include "database/connection.hpp"
#include "database/schema.hpp"
#include "fake-service/fake_service.hpp"
#include "platform/allocator.hpp"
#include "support/token.hpp"

// POSIX leaves this declaration to the program. Both kinds of child process below are started with
// it or with a copy of it.
extern char** environ;

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 5,000 files of 65,536 bytes make 327,680,000 bytes per run.
constexpr int kFiles = 5000;
constexpr std::size_t kFileSize = 64 * 1024;
constexpr int kConnections = 16;
constexpr int kRunsPerSide = 3;
// Runs per side instead of kRunsPerSide: more of them narrow the ratio on a noisy machine.
constexpr const char* kRunsVariable = "TOVREL_BENCH_PIPELINE_RUNS";
// Set by spawn_side for the child only. Its presence turns the benchmark function into a single
// side that never returns.
constexpr const char* kSideVariable = "TOVREL_BENCH_PIPELINE_SIDE";
// Path of the file through which a child hands its figures to the parent.
constexpr const char* kResultVariable = "TOVREL_BENCH_PIPELINE_RESULT";

const fs::path& work_dir() {
  static const auto dir = fs::path(TOVREL_TEST_WORK_DIR) / "bench" / "upload_pipeline";
  return dir;
}

std::string file_name(int i) { return fmt::format("IMG_{:05}.jpg", i); }

// The photos, written once and kept between runs.
const std::vector<fs::path>& photos() {
  // Filled on the first call in each process; later calls return the same list. The callers that
  // time a run fetch it before they start their clock.
  static const std::vector<fs::path> paths = [] {
    const auto dir = work_dir() / "photos";
    fs::create_directories(dir);
    std::vector<fs::path> out;
    std::string bytes(kFileSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
      out.push_back(dir / file_name(i));
      std::error_code ec;
      // Only the size decides whether a file is kept, so one cut short is written again. For a
      // missing file file_size returns the largest possible value, which never matches.
      if (fs::file_size(out.back(), ec) == kFileSize) continue;
      for (std::size_t b = 0; b < bytes.size(); ++b) {
        // The content depends on the position and the photo's number: the first byte is 0 for
        // photo 0 and 7919 >> 3 = 989, cut to 221, for photo 1.
        bytes[b] = static_cast<char>((b * 131 + static_cast<std::size_t>(i) * 7919) >> 3);
      }
      std::ofstream(out.back(), std::ios::binary | std::ios::trunc) << bytes;
    }
    return out;
  }();
  return paths;
}

// Each call gives a new service with no earlier registrations, which the count checks after a run
// rely on. The caller owns it: two callers let it go on return, while the pipeline keeps it for
// the life of the process.
std::unique_ptr<fake::FakeService> start_fake() {
  auto fake =
      std::make_unique<fake::FakeService>(fake::Options{.storage = fake::StorageMode::count_only});
  fake->start();
  return fake;
}

// abort ends a child by a signal rather than an exit code, which spawn_side takes as failure and
// answers by printing the child's stderr.
void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// --- baseline: the protocol's three requests, nothing else ------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  // libcurl may deliver one body in several pieces, hence the append. Returning anything but the
  // number of bytes received would make it break off the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Holds one curl handle, which must not be used by two threads at once, so each baseline thread
// builds its own client. Copying is deleted because the destructor frees the handle.
class MinimalClient {
 public:
  MinimalClient(const fake::FakeService& fake, std::string album)
      : api_(fake.api_url()), album_(std::move(album)), curl_(curl_easy_init()) {
    auth_ = "Authorization: Bearer " + fake.token();
  }
  ~MinimalClient() { curl_easy_cleanup(curl_); }
  MinimalClient(const MinimalClient&) = delete;
  MinimalClient& operator=(const MinimalClient&) = delete;

  // The order is fixed by the data: the first answer holds the URL that the PUT needs, and the
  // registration names the file just stored. stored_as must be the same in the first and third
  // requests; the name on disk travels only as originalName.
  void upload(const fs::path& path, const std::string& stored_as) {
    const std::string original = path.filename().string();
    const nlohmann::json ask = {{"album", album_}, {"arquivo", stored_as}, {"tipo", "image/jpeg"}};
    const auto link = request(api_ + "/uploads/url-pre-assinada", [&](curl_slist*& headers) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      // The copying option is needed because the dumped text is a temporary, gone before the
      // request is sent. Setting it also makes the request a POST.
      curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, ask.dump().c_str());
    });
    const std::string url = nlohmann::json::parse(link).at("url").get<std::string>();

    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fail("cannot open " + path.string());
    // A presigned link carries its own signature: storage refuses a bearer token beside it.
    request(
        url,
        [&](curl_slist*& headers) {
          headers = curl_slist_append(headers, "Content-Type: image/jpeg");
          // An empty Expect removes the header libcurl may add to an upload, so no PUT waits for a
          // "100 Continue" answer.
          headers = curl_slist_append(headers, "Expect:");
          curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
          curl_easy_setopt(curl_, CURLOPT_READDATA, file);
          // Announces the length up front. No read callback is set, so libcurl reads the body from
          // the FILE with its default fread.
          curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileSize));
        },
        false);
    // Closed only after request has returned, since the transfer reads from it until then.
    std::fclose(file);

    // The form must outlive the request that sends it, so it is freed after the call. The parts
    // copy their values, so the strings passed to field need not last.
    curl_mime* form = curl_mime_init(curl_);
    const auto field = [&](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name);
      curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
    };
    field("arquivo", stored_as);
    field("originalName", original);
    field("substituir", "0");
    field("album", album_);
    field("sub", "");
    // No Content-Type is set in this step: libcurl writes the multipart one itself, with the
    // boundary it chose.
    request(api_ + "/up/salvar-foto",
            [&](curl_slist*&) { curl_easy_setopt(curl_, CURLOPT_MIMEPOST, form); });
    curl_mime_free(form);
  }

 private:
  // One request on the handle's kept connection; anything but a 200 ends the benchmark.
  template <class Setup>
  std::string request(const std::string& url, Setup setup, bool api = true) {
    // The reset drops the options of the previous request, such as the upload or the form, which
    // would otherwise leak into this one. Open connections survive it, so the next request to the
    // same host can reuse one.
    curl_easy_reset(curl_);
    std::string body;
    curl_slist* headers = nullptr;
    if (api) {
      headers = curl_slist_append(headers, auth_.c_str());
      headers = curl_slist_append(headers, "Accept: application/json");
    }
    // Runs after the reset, so its options hold, and before the list is handed to curl. It gets
    // the list by reference because appending to an empty list returns a new head, which is the
    // case for the storage PUT.
    setup(headers);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    // Bypasses a proxy named in the environment for every host.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // curl keeps only a pointer to the header list, so it is freed after the transfer, not before.
    curl_slist_free_all(headers);
    // Both checks are needed: an HTTP error status still leaves rc at CURLE_OK, and a broken
    // transfer may come after a 200.
    if (rc != CURLE_OK || status != 200) {
      fail(fmt::format("{}: {} {} {}", url, curl_easy_strerror(rc), status, body));
    }
    return body;
  }

  std::string api_;
  std::string album_;
  std::string auth_;
  CURL* curl_;
};

// Threads draw file numbers from a shared counter, so a slow upload holds up only its own
// connection. Creating the threads and clients falls within the measured time.
double baseline_files_per_sec() {
  auto fake = start_fake();
  const std::string album = fake->add_target({}).id;
  const auto& files = photos();
  std::atomic<int> next{0};
  const auto start = Clock::now();
  {
    // The jthreads join when this block ends. The clock is therefore read after the last upload,
    // and what the threads capture by reference outlives them.
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&] {
        MinimalClient client(*fake, album);
        // Each thread stops on its first number past the end, so with 16 threads the counter
        // finishes at 5016 and each file is taken once.
        for (int i = next++; i < kFiles; i = next++) {
          client.upload(files[static_cast<std::size_t>(i)], fmt::format("base-{:05}.jpg", i));
        }
      });
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (fake->registrations().size() != static_cast<std::size_t>(kFiles)) fail("baseline lost files");
  return kFiles / secs;
}

// --- reference: 16 curl processes, PUTs only ---------------------------------------------------

double curl_files_per_sec() {
  // The links are made and written to the config files before the clock starts, so the time covers
  // starting the processes and the PUTs, not the presigning.
  auto fake = start_fake();
  const auto& files = photos();
  std::vector<fs::path> configs;
  for (int c = 0; c < kConnections; ++c) {
    configs.push_back(work_dir() / fmt::format("curl-{}.conf", c));
    std::ofstream out(configs.back(), std::ios::trunc);
    // "fail" turns an HTTP error status into a curl error, which can then show in the exit code
    // checked below.
    out << "silent\nshow-error\nfail\nnoproxy = \"*\"\n"
        << "header = \"Content-Type: image/jpeg\"\nheader = \"Expect:\"\n";
    // Deals the files out in steps of 16: process 0 takes 0, 16, up to 4992. As 5000 = 16 * 312 +
    // 8, the first eight processes get 313 files and the others 312.
    for (int i = c; i < kFiles; i += kConnections) {
      const auto url = fake->presigned_url(fmt::format("curl/{:05}.jpg", i), "image/jpeg");
      out << fmt::format("upload-file = \"{}\"\nurl = \"{}\"\noutput = \"/dev/null\"\n",
                         files[static_cast<std::size_t>(i)].string(), url);
    }
  }
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& config : configs) {
    std::vector<std::string> args = {"curl", "-K", config.string()};
    std::vector<char*> argv;
    // The pointers refer into args, which has its final size by now. Both live until posix_spawnp
    // returns, which is as long as they are needed.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) fail("no curl");
    pids.push_back(pid);
  }
  // Waiting in starting order costs nothing, as the run ends with its slowest process anyway.
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("curl failed");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // curl's exit code is that of its last transfer, so an earlier PUT that failed shows up in this
  // count instead.
  if (fake->objects().size() != static_cast<std::size_t>(kFiles)) fail("curl lost files");
  return kFiles / secs;
}

// --- the pipeline: queue, pool and metrics actors over 'pending' rows --------------------------

// The user database with the target and one 'pending' row per photo, published as ready.
database::PoolHandle pending_rows(const std::string& album) {
  const auto dir = work_dir() / "db";
  // Takes a write-ahead log left by an earlier run away with the database, so that its size is not
  // taken for this run's.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = database::Pool::open(dir / std::string(database::DB_FILE_NAME));
  if (!opened) fail(opened.error());
  auto conn = (*opened)->get();
  if (!conn || !database::create_all_tables(conn->get())) fail("no schema");
  auto& db = conn->get();
  // One transaction covers the target and all 5,000 rows. Without it each insert would be a commit
  // of its own.
  auto tx = db.transaction();
  if (!tx || !db.execute("INSERT INTO targets (id, type, name, collection_id) VALUES (?1, 'album', "
                         "'Bench', 'colecao-bench')",
                         {album})) {
    fail("no target");
  }
  const auto& files = photos();
  for (int i = 0; i < kFiles; ++i) {
    const auto& path = files[static_cast<std::size_t>(i)];
    if (!db.execute("INSERT INTO uploads (id, target_id, file_name, file_path, file_size, "
                    "file_mime, media_type, status) VALUES (?1, ?2, ?3, ?4, ?5, 'image/jpeg', "
                    "'photo', 'pending')",
                    {fmt::format("u{:05}", i), album, path.filename().string(), path.string(),
                     static_cast<std::int64_t>(kFileSize)})) {
      fail("no row");
    }
  }
  if (!tx->commit()) fail("no commit");
  // The flag goes up last, once the rows are committed and the pool is set, so whoever sees it
  // finds both.
  database::set_global_pool(*opened);
  database::DATABASE_READY.store(true);
  return *opened;
}

// Every write transaction of every connection the process opens.
std::atomic<std::uint64_t> commits{0};

// Zero lets the commit go on; any other value would make SQLite roll it back. Relaxed order is
// enough because the number guards no other data.
int count_commit(void*) {
  commits.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// SQLite calls this for each connection opened after run_side has registered it, so the
// registration must come before the first open.
int hook_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, &count_commit, nullptr);
  return SQLITE_OK;
}

// SQLite's unix VFS maps through its own table of system calls; wrapped here, its maps of the
// database file (not of the shared-memory index) are told apart by the descriptor's path, and
// every unmap or move of one of them counts as a remap.
struct MapCounter {
  // Guards the set and the count, as connections on different threads map and unmap at once. The
  // three pointers are not under it: they are filled before the process opens its first
  // connection.
  std::mutex mutex;
  // Start addresses of the live maps of the database file. An unmap receives only an address, so
  // this is how it is known to concern that file.
  std::set<void*> database_maps;
  std::uint64_t remaps = 0;
  // The calls as they were before wrapping; the counting versions pass on to them.
  sqlite3_syscall_ptr mmap = nullptr;
  sqlite3_syscall_ptr munmap = nullptr;
  sqlite3_syscall_ptr mremap = nullptr;
};
MapCounter map_counter;

// On Linux this link names the file behind the descriptor. The whole last part must match, so a
// "-wal" or "-shm" file is left out, and a descriptor without a link, such as -1, gives false.
bool is_database_file(int fd) {
  std::error_code ec;
  const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return !ec && path.filename() == database::DB_FILE_NAME;
}

void* counted_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  using Fn = void* (*)(void*, std::size_t, int, int, int, off_t);
  void* out = reinterpret_cast<Fn>(map_counter.mmap)(addr, length, prot, flags, fd, offset);
  // A failed map has no address to remember, so it is not looked up.
  if (out != MAP_FAILED && is_database_file(fd)) {
    std::lock_guard lock(map_counter.mutex);
    map_counter.database_maps.insert(out);
  }
  return out;
}

int counted_munmap(void* addr, std::size_t length) {
  {
    std::lock_guard lock(map_counter.mutex);
    // The address is forgotten before the real unmap. In the other order the kernel could give the
    // same address to another thread's new map, and this erase would then remove that one.
    // Unmapping anything not in the set counts nothing.
    if (map_counter.database_maps.erase(addr) > 0) ++map_counter.remaps;
  }
  return reinterpret_cast<int (*)(void*, std::size_t)>(map_counter.munmap)(addr, length);
}

void* counted_mremap(void* old, std::size_t old_size, std::size_t size, int flags, void* want) {
  using Fn = void* (*)(void*, std::size_t, std::size_t, int, ...);
  // The function type is variadic because the C library declares mremap that way, with the wanted
  // address as an optional last argument.
  void* out = reinterpret_cast<Fn>(map_counter.mremap)(old, old_size, size, flags, want);
  std::lock_guard lock(map_counter.mutex);
  // A map that changes place stays tracked under its new address. One that only grows in place
  // counts as well: its address is erased and inserted again.
  if (out != MAP_FAILED && map_counter.database_maps.erase(old) > 0) {
    ++map_counter.remaps;
    map_counter.database_maps.insert(out);
  }
  return out;
}

// Must run before any connection is opened, so that each map of the database file passes through
// the wrappers. The calls to read and replace system calls exist from version 3 of the VFS
// structure on.
void count_remaps() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3) fail("no unix VFS to count remaps on");
  const auto wrap = [&](const char* name, sqlite3_syscall_ptr& original, auto* counted) {
    // The original is stored before the wrapper is installed, because the wrapper calls through
    // it. A call the VFS does not offer stays null and is left alone.
    original = unix_vfs->xGetSystemCall(unix_vfs, name);
    if (original != nullptr) {
      unix_vfs->xSetSystemCall(unix_vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(counted));
    }
  };
  wrap("mmap", map_counter.mmap, &counted_mmap);
  wrap("munmap", map_counter.munmap, &counted_munmap);
  wrap("mremap", map_counter.mremap, &counted_mremap);
  // mremap may be missing, but without the other two there would be nothing to count.
  if (map_counter.mmap == nullptr || map_counter.munmap == nullptr) fail("no map calls to count");
}

std::uint64_t remaps_so_far() {
  std::lock_guard lock(map_counter.mutex);
  return map_counter.remaps;
}

// A zero means nothing only if a map that is dropped gets counted: two connections of their own
// with a map, one reading after the other's commit, must count one.
void check_remap_counting() {
  const auto dir = work_dir() / "remap-check";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The check must use the real database file name, since is_database_file goes by it; the
  // directory of its own keeps it away from the benchmark's data.
  const auto file = (dir / std::string(database::DB_FILE_NAME)).string();
  sqlite3* reader = nullptr;
  sqlite3* writer = nullptr;
  if (sqlite3_open(file.c_str(), &writer) != SQLITE_OK ||
      sqlite3_open(file.c_str(), &reader) != SQLITE_OK) {
    fail("no connections for the remap check");
  }
  const auto run = [](sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  };
  // Checkpointed, so that the reader finds its pages in the file (and maps it), not in the log.
  run(writer,
      "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1); "
      "PRAGMA wal_checkpoint(TRUNCATE);");
  // Turns mapping on for the reader; its first SELECT then maps the file.
  run(reader, "PRAGMA mmap_size=1048576; SELECT * FROM t;");
  // Taken once the reader has its map. The writer's commit makes the reader's cached view stale,
  // so its next SELECT drops the map, and the count must rise.
  const std::uint64_t before = remaps_so_far();
  run(writer, "INSERT INTO t VALUES (2);");
  run(reader, "SELECT * FROM t;");
  // Read before the connections close, since closing also unmaps and would hide a miss.
  const std::uint64_t after = remaps_so_far();
  sqlite3_close(reader);
  sqlite3_close(writer);
  if (after == before) fail("the remap counter missed a dropped map");
}

// Travels from child to parent as one line of seven numbers. A new field has to be added to the
// output in run_side and to the input in spawn_side at the same place. On the baseline side the
// fields between the speed and the processor time stay zero.
struct PipelineRun {
  double files_per_sec = 0;
  std::uint64_t wal_max_bytes = 0;
  double write_transactions_per_file = 0;
  double remaps_per_file = 0;
  // A fraction of the run's time, not a percentage; it is multiplied by 100 only for printing.
  double gate_share = 0;
  double cpu_ms_per_file = 0;
  double peak_rss_mib = 0;
};

// User plus system time of this process so far, in ms.
double process_cpu_ms() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  // 2 s and 500,000 µs give 2,500 ms.
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

double peak_rss_mib() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  // Linux reports this in KiB, so 65,536 becomes 64 MiB. It is the highest value since the process
  // began, so unlike processor time it cannot be narrowed to a part of the run by subtraction.
  return static_cast<double>(use.ru_maxrss) / 1024.0;
}

PipelineRun pipeline_run() {
  // The actors run for the life of the process, so what they use is never torn down.
  auto* fake = start_fake().release();
  const std::string album = fake->add_target({}).id;
  ::setenv("TOVREL_API_URL", fake->api_url().c_str(), 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  // Static, so the token stays in place after this function returns while the detached actors are
  // still running.
  static std::optional<test::ScopedToken> token;
  token.emplace(fake->token());
  const auto pool = pending_rows(album);
  const auto wal = work_dir() / "db" / (std::string(database::DB_FILE_NAME) + "-wal");
  // The starting values are taken after pending_rows, so neither its set-up commit nor the remap
  // check counts towards the run.
  const std::uint64_t commits_before = commits.load();
  const std::uint64_t remaps_before = remaps_so_far();
  const auto gate_before = pool->write_gate().held_for();
  PipelineRun run;

  // The channels are captured by value in the threads below, because those threads outlive this
  // function's frame.
  auto queue = runtime::Channel<actors::upload::QueueMessage>::create();
  auto metrics = runtime::Channel<actors::upload::MetricsMessage>::create();
  auto workers = runtime::Channel<actors::upload::PoolMessage>::create();
  const auto start = Clock::now();
  std::thread([metrics, start] { actors::upload::MetricsActor(metrics, start).run(); }).detach();
  std::thread([queue] { actors::upload::QueueActor(queue).run(); }).detach();
  std::thread([workers, queue, metrics] {
    actors::upload::PoolActor(workers, queue, metrics).run();
  }).detach();
  auto conn = pool->get();
  if (!conn) fail("no connection");
  // Completion is read from the database itself: the run is over when all 5,000 rows are 'done'. A
  // query that fails counts as not finished yet and is tried again after the pause.
  while (true) {
    auto done = conn->get().query_scalar<std::int64_t>(
        "SELECT COUNT(*) FROM uploads WHERE status = 'done'", {});
    std::error_code ec;
    // Sampled on each pass, before the test for the end, so the last pass is included. A peak
    // between two samples is not seen, and a log that does not exist yet is skipped.
    if (const auto bytes = fs::file_size(wal, ec); !ec) {
      run.wal_max_bytes = std::max<std::uint64_t>(run.wal_max_bytes, bytes);
    }
    if (done && *done == kFiles) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (fake->registrations().size() != static_cast<std::size_t>(kFiles)) fail("pipeline lost files");
  run.files_per_sec = kFiles / secs;
  // 10,000 commits over 5,000 files would give 2.
  run.write_transactions_per_file = static_cast<double>(commits.load() - commits_before) / kFiles;
  run.remaps_per_file = static_cast<double>(remaps_so_far() - remaps_before) / kFiles;
  // A gate held for 3 s of a 12 s run gives 0.25.
  run.gate_share =
      std::chrono::duration<double>(pool->write_gate().held_for() - gate_before).count() / secs;
  return run;
}

// --- the two sides alternating, each in a process of its own ----------------------------------

// In the child: one side, its figures written to the result file, then out.
[[noreturn]] void run_side(const std::string& side) {
  curl_global_init(CURL_GLOBAL_ALL);
  PipelineRun run;
  double cpu_before = 0;
  if (side == "pipeline") {
    // The order matters: the commit hook and the map wrappers have to be in place before the first
    // connection, and the check needs the wrappers. Processor time is read after the check, so its
    // cost is left out.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&hook_connection));
    count_remaps();
    check_remap_counting();
    cpu_before = process_cpu_ms();
    run = pipeline_run();
  } else {
    cpu_before = process_cpu_ms();
    run.files_per_sec = baseline_files_per_sec();
  }
  run.cpu_ms_per_file = (process_cpu_ms() - cpu_before) / kFiles;
  run.peak_rss_mib = peak_rss_mib();
  const char* result = std::getenv(kResultVariable);
  if (result == nullptr) fail("no result file");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // _Exit below would not do that.
  std::ofstream(result, std::ios::trunc)
      << run.files_per_sec << ' ' << run.wal_max_bytes << ' ' << run.write_transactions_per_file
      << ' ' << run.remaps_per_file << ' ' << run.gate_share << ' ' << run.cpu_ms_per_file << ' '
      << run.peak_rss_mib << '\n';
  std::fflush(nullptr);
  // Leaves without running static destructors, which the detached actor threads could still be
  // using.
  std::_Exit(0);
}

// Starts this same executable again with the side named in its environment, waits for it and reads
// back its figures. The calls do not overlap, so the sides never compete with each other.
PipelineRun spawn_side(const std::string& side) {
  const auto result = work_dir() / ("result-" + side);
  // Removes the previous run's figures, so they cannot be read as this run's.
  fs::remove(result);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kSideVariable) + "=" + side);
  env_text.push_back(std::string(kResultVariable) + "=" + result.string());
  // The pointers are collected only when env_text is complete, as a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--benchmark_filter=BM_PipelineVersusBaseline";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's own benchmark report would only repeat the header; its errors are shown if it
  // fails.
  const auto errors = work_dir() / ("errors-" + side);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with zero for success.
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start the " + side + " side");
  int status = 0;
  waitpid(pid, &status, 0);
  // Covers both a non-zero exit and an end by signal, which is how fail stops a child.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(errors);
    fail("the " + side + " side failed:\n" + std::string(std::istreambuf_iterator<char>(in), {}));
  }
  PipelineRun run;
  std::ifstream in(result);
  // Reads in the order run_side writes; a missing or unreadable number fails the whole chain.
  if (!(in >> run.files_per_sec >> run.wal_max_bytes >> run.write_transactions_per_file >>
        run.remaps_per_file >> run.gate_share >> run.cpu_ms_per_file >> run.peak_rss_mib)) {
    fail("no figures from the " + side + " side");
  }
  return run;
}

// Takes a copy because it sorts. The list must not be empty. {3, 1, 2} gives 2, and {4, 1, 2, 3}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_PipelineVersusBaseline(benchmark::State& state) {
  // In a child the call ends the process here, so nothing below runs there and no further children
  // are started.
  if (const char* side = std::getenv(kSideVariable)) run_side(side);
  curl_global_init(CURL_GLOBAL_ALL);
  // Writes any missing photos now, before the first measurement, and the children then find them
  // on disk.
  photos();
  for (auto _ : state) {
    // The reference runs once per iteration and in this process, before the alternating pairs.
    const double curl = curl_files_per_sec();
    std::vector<double> baseline;
    std::vector<double> pipeline;
    std::vector<double> ratios;
    std::uint64_t wal_max = 0;
    double transactions = 0;
    double remaps = 0;
    std::vector<double> gate_shares;
    std::vector<double> cpu;
    std::vector<double> baseline_cpu;
    double peak_rss = 0;
    const char* runs_text = std::getenv(kRunsVariable);
    // atoi gives 0 for text that is no number, and max lifts that to 1: "5" means 5 runs, "abc"
    // means 1, and an unset variable means 3. At least one run keeps the medians and extremes
    // below defined.
    const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : kRunsPerSide;
    for (int i = 0; i < runs; ++i) {
      // Which side goes first alternates too, so neither always meets a warmer machine.
      PipelineRun b;
      PipelineRun p;
      if (i % 2 == 0) {
        b = spawn_side("baseline");
        p = spawn_side("pipeline");
      } else {
        p = spawn_side("pipeline");
        b = spawn_side("baseline");
      }
      fmt::print(stderr,
                 "run {}: baseline {:.0f} files/s, pipeline {:.0f} files/s, ratio {:.3f}, "
                 "largest WAL {:.1f} MB, {:.2f} write transactions per file, {:.3f} remaps per "
                 "file, write gate held {:.0f}% of the run, cpu per file {:.2f} ms (baseline "
                 "{:.2f} ms), peak RSS {:.0f} MiB (baseline {:.0f} MiB)\n",
                 i + 1, b.files_per_sec, p.files_per_sec, p.files_per_sec / b.files_per_sec,
                 static_cast<double>(p.wal_max_bytes) / 1e6, p.write_transactions_per_file,
                 p.remaps_per_file, 100 * p.gate_share, p.cpu_ms_per_file, b.cpu_ms_per_file,
                 p.peak_rss_mib, b.peak_rss_mib);
      baseline.push_back(b.files_per_sec);
      pipeline.push_back(p.files_per_sec);
      // Divides two runs made back to back, so a slow spell of the machine largely cancels out:
      // 400 against 500 files per second gives 0.8.
      ratios.push_back(p.files_per_sec / b.files_per_sec);
      // Log size, transactions, remaps and peak memory keep their worst run; speeds, gate share
      // and processor time are reported as medians.
      wal_max = std::max(wal_max, p.wal_max_bytes);
      transactions = std::max(transactions, p.write_transactions_per_file);
      remaps = std::max(remaps, p.remaps_per_file);
      gate_shares.push_back(p.gate_share);
      cpu.push_back(p.cpu_ms_per_file);
      baseline_cpu.push_back(b.cpu_ms_per_file);
      peak_rss = std::max(peak_rss, p.peak_rss_mib);
    }
    state.counters["pipeline_files_per_s"] = median(pipeline);
    state.counters["baseline_files_per_s"] = median(baseline);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["wal_max_mb"] = static_cast<double>(wal_max) / 1e6;
    state.counters["write_tx_per_file"] = transactions;
    state.counters["remaps_per_file"] = remaps;
    state.counters["gate_share"] = median(gate_shares);
    state.counters["curl_put_files_per_s"] = curl;
    state.counters["cpu_ms_per_file"] = median(cpu);
    state.counters["baseline_cpu_ms_per_file"] = median(baseline_cpu);
    state.counters["peak_rss_mib"] = peak_rss;
  }
}

// One iteration, because the body repeats the runs itself and the library would otherwise choose a
// count of its own.
BENCHMARK(BM_PipelineVersusBaseline)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The pipeline's allocator as the program's main sets it, before any thread starts.
int main(int argc, char** argv) {
  // The children start through this main too, so both sides run under the same cap.
  tovrel::platform::cap_allocator_arenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
