// SHA-1 of a 1 GiB file by the checksum actor's streaming digest, beside `openssl dgst -sha1` on
// the same file (started without a shell). The file is made once and read once to warm the
// page cache, so both sides read from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "actors/monitoring/checksum_actor.hpp"

// Times two ways of hashing one large file: a call inside this process and a child process running
// a command-line tool. Both benchmarks get the path from bench_file before their timed loops, so
// creating and warming the file is not counted. The child's time does include process start and
// exit.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A whole number of the 1 MiB blocks written below, so 1,024 writes land exactly on this size.
constexpr std::uintmax_t kFileSize = 1024ull * 1024 * 1024;

const std::string& bench_file() {
  static const std::string path = [] {
    const auto dir = fs::path(TOVREL_TEST_WORK_DIR) / "bench" / "checksum_stream";
    fs::create_directories(dir);
    const auto file = dir / "one_gib.bin";
    std::error_code ec;
    // With an error code, file_size returns the largest uintmax_t for a missing file instead of
    // throwing. A missing or half-written file is therefore rebuilt, while one of the right size
    // is reused without checking its contents.
    if (fs::file_size(file, ec) != kFileSize) {
      std::FILE* out = std::fopen(file.c_str(), "wb");
      if (out == nullptr) std::abort();
      std::vector<unsigned char> block(1024 * 1024);
      for (std::uintmax_t written = 0, n = 0; written < kFileSize; written += block.size(), ++n) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          // Each block is shifted by its number: i = 1 in block 2 gives 131 + 14 = 145.
          block[i] = static_cast<unsigned char>((i * 131 + n * 7) & 0xff);
        }
        if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) std::abort();
      }
      std::fclose(out);
    }
    if (!tovrel::actors::monitoring::calculate_checksum_streaming(file.string())) std::abort();
    return file.string();
  }();
  return path;
}

void BM_ChecksumStreaming(benchmark::State& state) {
  const auto& path = bench_file();
  for (auto _ : state) {
    auto sum = tovrel::actors::monitoring::calculate_checksum_streaming(path);
    if (!sum) std::abort();
    benchmark::DoNotOptimize(sum->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ChecksumStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgst(benchmark::State& state) {
  const auto& path = bench_file();
  std::vector<std::string> args = {"openssl", "dgst", "-sha1", path};
  std::vector<char*> argv;
  // argv points into the strings in args, so args must not be changed or destroyed while argv is
  // in use. posix_spawnp needs the closing null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Discards the printed digest so that it does not mix with the benchmark's own output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("openssl not found");
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
// Wall-clock time is needed because the child's CPU time is not charged to the benchmark thread.
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
