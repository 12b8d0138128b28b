// One 1 GiB file to the fake's counting storage: our streamed PUT (with the real progress
// reporter writing a SQLite row) interleaved with `curl -T`, and the same file as a 21-part
// multipart video. Reports median throughput of each and the peak resident growth of ours.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/connection.hpp"
#include "database/schema.hpp"
#include "fake-service/fake_service.hpp"
#include "http/upload/direct_s3.hpp"
#include "http/upload/dto_helpers.hpp"
#include "http/upload/multipart.hpp"
#include "support/token.hpp"

// Two benchmarks share one lazily built fixture holding the running fake, the test token, an album
// id and a database pool. The first benchmark hands it to a pair of timed helpers, one calling the
// in-process uploader and one spawning a child process, and reduces their MiB/s figures to medians
// and a ratio. The second times a whole multipart upload of the same file. A failed setup step or
// transfer aborts the program, so no figure is reported from a broken run.
extern char** environ;

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
constexpr int kRuns = 3;

const std::filesystem::path& work_dir() {
  static const auto dir = std::filesystem::path(TOVREL_TEST_WORK_DIR) / "bench" / "upload_put";
  return dir;
}

// Reuses the file from an earlier run only if its size is exactly kSize, so one cut short by an
// interrupted run is written again. 1024 blocks of 1 MiB land exactly on 1 GiB.
std::string big_file() {
  const auto path = work_dir() / "big.bin";
  if (!std::filesystem::exists(path) || std::filesystem::file_size(path) != kSize) {
    std::filesystem::create_directories(work_dir());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (std::uint64_t written = 0; written < kSize; written += block.size()) out << block;
  }
  return path.string();
}

// VmHWM is the process's high-water mark and doesn't fall when memory is freed. A difference of
// two readings therefore shows only growth beyond every earlier peak, and child processes such as
// curl are not in it. Gives 0 if the line is absent.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long; atol skips the blanks after it and stops at the unit, so
    // "VmHWM:  5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Setup {
  Setup() {
    path = big_file();
    fake = std::make_unique<fake::FakeService>(
        fake::Options{.storage = fake::StorageMode::count_only});
    fake->start();
    ::setenv("TOVREL_API_URL", fake->api_url().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    token.emplace(fake->token());
    album = fake->add_target({}).id;
    // A fresh directory each time, since the inserts below use fixed ids that would clash with
    // rows left by an earlier run.
    std::filesystem::remove_all(work_dir() / "db");
    std::filesystem::create_directories(work_dir() / "db");
    auto opened = database::Pool::open(work_dir() / "db" / std::string(database::DB_FILE_NAME));
    if (!opened) std::abort();
    pool = *opened;
    auto conn = pool->get();
    if (!conn || !database::create_all_tables(conn->get()) ||
        !conn->get().execute("INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'A')") ||
        !conn->get().execute("INSERT INTO uploads (id, target_id, file_name, file_path, "
                             "file_size, status) VALUES ('up', 't', 'b', '/b', 1, 'uploading')")) {
      std::abort();
    }
    // Must come before any reporter is used; the reporters below are given only the row id "up",
    // inserted above, and no pool.
    database::set_global_pool(pool);
  }
  std::string path;
  std::unique_ptr<fake::FakeService> fake;
  // Optional because its value exists only once the fake has started. Declared after the fake, so
  // it is destroyed first.
  std::optional<test::ScopedToken> token;
  std::string album;
  database::PoolHandle pool;
};

Setup& setup() {
  static Setup s;
  return s;
}

double ours_once(Setup& s, int run) {
  const std::string url =
      s.fake->presigned_url(fmt::format("bench/ours-{}", run), "application/octet-stream");
  http::upload::QueueProgressReporter reporter("up");
  const auto start = Clock::now();
  auto r = http::upload::upload_to_s3_no_retry(url, s.path, "application/octet-stream",
                                               [&](std::uint32_t p) { reporter.report(p); });
  // The clock stops before wait_idle, so time spent waiting for the reporter doesn't lower the
  // throughput. 1024 MiB in 2 s gives 512.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  reporter.wait_idle(std::chrono::seconds(10));
  if (!r) {
    fmt::print(stderr, "PUT failed: {}\n", r.error());
    std::abort();
  }
  return static_cast<double>(kSize) / 1048576.0 / secs;
}

double curl_once(Setup& s, int run) {
  const std::string url =
      s.fake->presigned_url(fmt::format("bench/curl-{}", run), "application/octet-stream");
  // -f turns an HTTP error into a non-zero exit status, which is checked below. The empty
  // "Expect:" removes that header, so curl doesn't pause for a 100 Continue reply.
  std::vector<std::string> args = {
      "curl", "-sS",     "-f", "-T",        s.path, "-H", "Content-Type: application/octet-stream",
      "-H",   "Expect:", "-o", "/dev/null", url};
  std::vector<char*> argv;
  // These pointers refer into args, which must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "curl failed\n");
    std::abort();
  }
  return static_cast<double>(kSize) / 1048576.0 / secs;
}

// Sorts its own copy. Needs at least one value; three give the middle one, an even count the upper
// of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SinglePutVersusCurl(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const long rss_before = peak_rss_kib();
    std::vector<double> ours;
    std::vector<double> curl;
    // Alternating the two spreads any drift in machine load over both. A ratio above 1 means ours
    // was faster.
    for (int run = 0; run < kRuns; ++run) {
      ours.push_back(ours_once(s, run));
      curl.push_back(curl_once(s, run));
    }
    state.counters["ours_MiBps"] = median(ours);
    state.counters["curl_MiBps"] = median(curl);
    state.counters["ratio"] = median(ours) / median(curl);
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  }
}

void BM_MultipartUpload(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const long rss_before = peak_rss_kib();
    const auto start = Clock::now();
    auto key = http::upload::execute_multipart_upload(
        http::upload::QueueProgressReporter("up"),
        {s.album, "album", s.path, "video/mp4", "0123456789abcdef0123456789abcdef.mp4", "big.mp4"});
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!key) {
      fmt::print(stderr, "multipart failed: {}\n", key.error());
      std::abort();
    }
    state.counters["MiBps"] = static_cast<double>(kSize) / 1048576.0 / secs;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  }
}

// One iteration already moves 6 GiB (3 runs of two uploads), so the count is fixed instead of left
// to the library.
BENCHMARK(BM_SinglePutVersusCurl)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MultipartUpload)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
