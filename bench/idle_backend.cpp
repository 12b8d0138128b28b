// The program at rest: the real binary without a window (the bridge), the fake service binary,
// a signed-in user with one album bound to a monitored folder of 10,000 small files. Once every
// file is uploaded (or failed) and the program has settled, its processor time is sampled over 60 s
// (TOVREL_IDLE_SECONDS; TOVREL_IDLE_WINDOWS windows one after the other, the highest reported;
// TOVREL_IDLE_FILES for a smaller folder, 0 for an empty one) and its memory read: VmRSS, RssAnon,
// RssFile and PSS, beside VmRSS once signed in before the folder is watched and once drained.
// Per thread (by name) it prints the processor time and the wake-ups of the last window, which
// say what costs the idle processor time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/proc_stats.hpp"
#include "support/program_bridge.hpp"
#include "support/test_dirs.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kSettle = 10s;
constexpr auto kDrainLimit = 15min;
const std::string kAlbumId = "8101";
const std::string kAlbumTitle = "Ensaio em repouso";

int env_number(const char* name, int fallback, int least = 1) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) >= least ? std::atoi(value) : fallback;
}

// Small photos with distinct contents, written once and kept for later runs.
void write_photos(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const auto file = dir / fmt::format("IMG_{:05}.jpg", i);
    if (std::filesystem::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    const std::string line = fmt::format("photo {} of the resting folder\n", i);
    for (int j = 0; j < 24 + i % 40; ++j) out << line;
  }
}

long long uploads_total(const test::BridgeProgram& program, const char* status) {
  json params = {{"page", 1}, {"per_page", 1}};
  if (status != nullptr) params["status"] = status;
  const auto reply = program.ipc("query_uploads_paginated", {{"params", params}});
  return reply.value("ok", false) ? reply["value"].value("total", -1LL) : -1;
}

std::string failure(const char* step, const json& reply) {
  return fmt::format("{}: {}", step, reply.dump());
}

void BM_IdleBackend(benchmark::State& state) {
  const int files = env_number("TOVREL_IDLE_FILES", 10'000, 0);
  const auto seconds = std::chrono::seconds(env_number("TOVREL_IDLE_SECONDS", 60));
  const int windows = env_number("TOVREL_IDLE_WINDOWS", 1);
  const auto root = test::work_root() / "bench-idle";
  const auto run_dir = root / "run";
  std::filesystem::remove_all(run_dir);
  const auto folder = root / fmt::format("photos-{}", files);
  write_photos(folder, files);

  const json seed = {
      {"users",
       {{{"id", 3001},
         {"nome", "Fotógrafa em repouso"},
         {"email", "repouso@estudio.com.br"},
         {"password", "senha-de-repouso"},
         {"token", "3001|idle-bench-token"}}}},
      {"targets",
       {{{"id", kAlbumId}, {"kind", "album"}, {"title", kAlbumTitle}, {"owner", 3001}}}}};
  for (auto _ : state) {
    auto fake = test::start_fake_service(TOVREL_FAKE_SERVICE_BIN, run_dir / "service", seed);
    if (!fake) {
      state.SkipWithError("the fake service did not start");
      return;
    }
    auto program = test::BridgeProgram::start(TOVREL_PROGRAM_BIN, run_dir, fake->api_url);
    if (!program) {
      state.SkipWithError("the program did not print its bridge");
      return;
    }
    // Signed in as the page does it: the token handed over, then the user's database.
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"store_token", {{"token", "3001|idle-bench-token"}}},
             {"init_user_database",
              {{"userId", "3001"},
               {"userName", "Fotógrafa em repouso"},
               {"userEmail", "repouso@estudio.com.br"}}}}) {
      if (const auto reply = program->ipc(cmd, args); !reply.value("ok", false)) {
        state.SkipWithError(failure(cmd.c_str(), reply).c_str());
        return;
      }
    }
    const long long rss_signed_in_kib = test::status_kib(program->pid(), "VmRSS");
    // The folder bound as the picker and the monitor store do it.
    program->answer_dialog("folder", folder.string());
    const json target = {
        {"targetId", kAlbumId}, {"targetType", "album"}, {"targetName", kAlbumTitle}};
    json chosen = target;
    chosen["includeSubdirs"] = true;
    json start = chosen;
    start["folderPath"] = folder.string();
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
             {"select_monitoring_folder", chosen},
             {"start_monitor", start},
             {"update_monitor_status",
              {{"id", "album:" + kAlbumId}, {"status", "active"}, {"lastError", nullptr}}}}) {
      if (const auto reply = program->ipc(cmd, args); !reply.value("ok", false)) {
        state.SkipWithError(failure(cmd.c_str(), reply).c_str());
        return;
      }
    }
    // Drained once every row has ended; a failed row (a busy machine can make some) is counted.
    const auto began = std::chrono::steady_clock::now();
    long long done = 0;
    long long failed = 0;
    while ((done = uploads_total(*program, "done")) + (failed = uploads_total(*program, "failed")) <
           files) {
      if (std::chrono::steady_clock::now() - began > kDrainLimit) {
        state.SkipWithError(fmt::format("{} of {} uploaded in time", done, files).c_str());
        return;
      }
      std::this_thread::sleep_for(1s);
    }
    const double drain_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const pid_t pid = program->pid();
    const long long rss_drained_kib = test::status_kib(pid, "VmRSS");
    std::this_thread::sleep_for(kSettle);

    std::vector<test::ThreadSample> threads_before;
    std::vector<test::ThreadSample> threads_after;
    double window_s = 0;
    double cpu_pct_max = 0;
    for (int w = 0; w < windows; ++w) {
      threads_before = test::thread_samples(pid);
      const long long ticks_before = test::cpu_ticks(pid);
      const auto window_began = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(seconds);
      const long long ticks_after = test::cpu_ticks(pid);
      window_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - window_began).count();
      threads_after = test::thread_samples(pid);
      const double cpu_s = static_cast<double>(ticks_after - ticks_before) /
                           static_cast<double>(sysconf(_SC_CLK_TCK));
      const double pct = 100.0 * cpu_s / window_s;
      fmt::print(stderr, "window {}: {:.3f}% of a core over {:.0f} s\n", w + 1, pct, window_s);
      cpu_pct_max = std::max(cpu_pct_max, pct);
    }
    state.counters["files"] = files;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["drain_s"] = drain_s;
    state.counters["cpu_pct_core"] = cpu_pct_max;
    state.counters["vmrss_signed_in_mib"] = static_cast<double>(rss_signed_in_kib) / 1024.0;
    state.counters["vmrss_drained_mib"] = static_cast<double>(rss_drained_kib) / 1024.0;
    state.counters["vmrss_mib"] = static_cast<double>(test::status_kib(pid, "VmRSS")) / 1024.0;
    state.counters["rss_anon_mib"] = static_cast<double>(test::status_kib(pid, "RssAnon")) / 1024.0;
    state.counters["rss_file_mib"] = static_cast<double>(test::status_kib(pid, "RssFile")) / 1024.0;
    state.counters["pss_mib"] = static_cast<double>(test::pss_kib(pid)) / 1024.0;
    state.counters["threads"] = static_cast<double>(threads_after.size());

    // Per thread name: processor time and wake-ups per second over the window.
    std::map<pid_t, test::ThreadSample> earlier;
    for (const auto& t : threads_before) earlier[t.tid] = t;
    struct Cost {
      int threads = 0;
      long long run_ns = 0;
      long long wakeups = 0;
    };
    std::map<std::string, Cost> by_name;
    for (const auto& t : threads_after) {
      auto& cost = by_name[t.name];
      ++cost.threads;
      const auto it = earlier.find(t.tid);
      cost.run_ns += t.run_ns - (it != earlier.end() ? it->second.run_ns : 0);
      cost.wakeups +=
          t.voluntary_switches - (it != earlier.end() ? it->second.voluntary_switches : 0);
    }
    std::vector<std::pair<std::string, Cost>> costs(by_name.begin(), by_name.end());
    std::sort(costs.begin(), costs.end(),
              [](const auto& a, const auto& b) { return a.second.run_ns > b.second.run_ns; });
    fmt::print(stderr, "{:<18} {:>7} {:>12} {:>10}\n", "thread", "count", "cpu ms/s", "wakeups/s");
    for (const auto& [name, cost] : costs) {
      fmt::print(stderr, "{:<18} {:>7} {:>12.3f} {:>10.2f}\n", name, cost.threads,
                 static_cast<double>(cost.run_ns) / 1e6 / window_s,
                 static_cast<double>(cost.wakeups) / window_s);
    }
    fmt::print(stderr, "program log: {}\n", (run_dir / "program.log").string());
  }
}
BENCHMARK(BM_IdleBackend)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
