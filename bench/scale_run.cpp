// A large monitored folder through the real program (the bridge, no window) and the fake
// service binary: one album, folders of 200 small distinct photos. Per size (TOVREL_SCALE_FILES,
// "1000,10000,100000" by default) it reports the intake and upload rates, peak memory, memory
// once drained and 60 s later (TOVREL_SCALE_REST_SECONDS), the database's size, and the median
// of 7 calls of each polled command and of the first, middle and last pages. Run by hand;
// TOVREL_SCALE_PROGRAM measures another build of the program with the same fake, and
// TOVREL_SCALE_DIR puts the run elsewhere (its path must hold no folder name the watcher skips).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
using Clock = std::chrono::steady_clock;

constexpr int kPerFolder = 200;
constexpr int kCalls = 7;
constexpr int kPerPage = 50;
constexpr auto kRunLimit = 60min;
const std::string kAlbumId = "8201";
const std::string kAlbumTitle = "Casamento grande";
const std::string kToken = "3101|scale-bench-token";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::vector<int> sizes() {
  const char* value = std::getenv("TOVREL_SCALE_FILES");
  std::stringstream list(value != nullptr && *value != '\0' ? value : "1000,10000,100000");
  std::vector<int> out;
  for (std::string item; std::getline(list, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

// Folders of 200 small photos, each of its own contents; written once and kept for later runs.
void write_photos(const std::filesystem::path& dir, int count) {
  for (int i = 0; i < count; ++i) {
    const auto folder = dir / fmt::format("parte_{:04}", i / kPerFolder);
    const auto file = folder / fmt::format("IMG_{:06}.jpg", i);
    if (i % kPerFolder == 0) std::filesystem::create_directories(folder);
    if (std::filesystem::exists(file)) continue;
    std::ofstream out(file, std::ios::binary);
    const std::string line = fmt::format("photo {} of the large folder\n", i);
    for (int j = 0; j < 24 + i % 40; ++j) out << line;
  }
}

// Rows of the album, and of them the done and the failed or cancelled ones, as the page polls
// them every second; none when the answer is not the ten figures.
struct Counts {
  long long rows = -1;
  long long done = 0;
  long long ended_badly = 0;
};

Counts upload_counts(const test::BridgeProgram& program) {
  const auto reply = program.ipc("get_uploads_stats", {{"params", {{"target_id", kAlbumId}}}});
  if (!reply.value("ok", false) || !reply["value"].is_array() || reply["value"].size() < 5) {
    return {};
  }
  const auto& v = reply["value"];
  return {v[0].get<long long>(), v[3].get<long long>(), v[4].get<long long>()};
}

// The median wall time of 7 calls of one command, in ms; negative when one failed.
double median_ms(const test::BridgeProgram& program, const std::string& cmd, const json& args) {
  std::vector<double> times;
  for (int i = 0; i < kCalls; ++i) {
    const auto began = Clock::now();
    const auto reply = program.ipc(cmd, args);
    if (!reply.value("ok", false)) {
      fmt::print(stderr, "{} failed: {}\n", cmd, reply.dump().substr(0, 300));
      return -1;
    }
    times.push_back(seconds_since(began) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[kCalls / 2];
}

std::uintmax_t database_bytes(const std::filesystem::path& data_dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir, ec)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && (name.ends_with(".db") || name.ends_with(".db-wal"))) {
      total += entry.file_size();
    }
  }
  return total;
}

struct Timing {
  std::string name;
  double ms;
};

// Each polled command and the first, middle and last page of the lists, as the page asks them.
std::vector<Timing> time_reads(const test::BridgeProgram& program, int files) {
  std::vector<Timing> out;
  const auto add = [&](std::string name, const std::string& cmd, const json& args) {
    out.push_back({std::move(name), median_ms(program, cmd, args)});
  };
  add("get_monitor_stats", "get_monitor_stats", {{"targetId", kAlbumId}});
  add("get_uploads_stats", "get_uploads_stats", {{"params", {{"target_id", kAlbumId}}}});
  add("get_all_monitor_stats", "get_all_monitor_stats", json::object());
  add("get_targets_stats", "get_targets_stats", {{"targetIds", {kAlbumId}}});
  const int last = std::max(1, (files + kPerPage - 1) / kPerPage);
  const std::vector<std::pair<const char*, int>> pages = {
      {"first", 1}, {"middle", std::max(1, last / 2)}, {"last", last}};
  for (const auto& [where, page] : pages) {
    add(fmt::format("uploads_page_{}", where), "query_uploads_paginated",
        {{"params", {{"page", page}, {"per_page", kPerPage}, {"target_id", kAlbumId}}}});
  }
  for (const auto& [where, page] : pages) {
    add(fmt::format("uploads_page_{}_by_name", where), "query_uploads_paginated",
        {{"params",
          {{"page", page},
           {"per_page", kPerPage},
           {"target_id", kAlbumId},
           {"order_by", "file_name"},
           {"order_dir", "asc"}}}});
  }
  for (const auto& [where, page] : pages) {
    add(fmt::format("monitored_files_page_{}", where), "query_monitoring_files_paginated",
        {{"params",
          {{"target_id", kAlbumId},
           {"mode", "uploaded"},
           {"page", page},
           {"per_page", kPerPage}}}});
  }
  return out;
}

void run_size(benchmark::State& state, int files) {
  const char* other = std::getenv("TOVREL_SCALE_PROGRAM");
  const std::string binary = other != nullptr && *other != '\0' ? other : TOVREL_PROGRAM_BIN;
  const char* rest_value = std::getenv("TOVREL_SCALE_REST_SECONDS");
  const auto rest = std::chrono::seconds(rest_value != nullptr ? std::atoi(rest_value) : 60);
  const char* dir = std::getenv("TOVREL_SCALE_DIR");
  const auto root = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                                   : test::work_root() / "bench-scale";
  const auto run_dir = root / "run";
  std::filesystem::remove_all(run_dir);
  const auto folder = root / fmt::format("photos-{}", files);
  write_photos(folder, files);

  const json seed = {
      {"users",
       {{{"id", 3101},
         {"nome", "Fotógrafa de eventos"},
         {"email", "eventos@estudio.com.br"},
         {"password", "senha-de-eventos"},
         {"token", kToken}}}},
      {"targets",
       {{{"id", kAlbumId}, {"kind", "album"}, {"title", kAlbumTitle}, {"owner", 3101}}}}};
  const std::string load_before = load_average();
  auto fake = test::start_fake_service(TOVREL_FAKE_SERVICE_BIN, run_dir / "service", seed);
  if (!fake) return state.SkipWithError("the fake service did not start");
  auto program = test::BridgeProgram::start(binary, run_dir, fake->api_url);
  if (!program) return state.SkipWithError("the program did not print its bridge");
  const auto fail = [&](const std::string& step, const json& reply) {
    state.SkipWithError(fmt::format("{}: {}", step, reply.dump()).c_str());
  };
  for (const auto& [cmd, args] :
       std::vector<std::pair<std::string, json>>{{"store_token", {{"token", kToken}}},
                                                 {"init_user_database",
                                                  {{"userId", "3101"},
                                                   {"userName", "Fotógrafa de eventos"},
                                                   {"userEmail", "eventos@estudio.com.br"}}}}) {
    if (const auto reply = program->ipc(cmd, args); !reply.value("ok", false))
      return fail(cmd, reply);
  }
  const pid_t pid = program->pid();
  const long rss_before = test::status_kib(pid, "VmRSS");
  program->answer_dialog("folder", folder.string());
  json chosen = {{"targetId", kAlbumId},
                 {"targetType", "album"},
                 {"targetName", kAlbumTitle},
                 {"includeSubdirs", true}};
  json start = chosen;
  start["folderPath"] = folder.string();
  const auto began = Clock::now();
  const long long ticks_began = test::cpu_ticks(pid);
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"select_monitoring_folder", chosen},
           {"start_monitor", start},
           {"update_monitor_status",
            {{"id", "album:" + kAlbumId}, {"status", "active"}, {"lastError", nullptr}}}}) {
    if (const auto reply = program->ipc(cmd, args); !reply.value("ok", false))
      return fail(cmd, reply);
  }

  // Queued once every file has its row; drained once every row has ended (a failed row, which
  // a busy machine can make, is counted).
  double intake_s = 0;
  long long done = 0;
  long long failed = 0;
  long rss_peak_seen = 0;
  while (true) {
    if (seconds_since(began) > std::chrono::duration<double>(kRunLimit).count()) {
      return state.SkipWithError(fmt::format("{} of {} uploaded in time", done, files).c_str());
    }
    rss_peak_seen = std::max(rss_peak_seen, test::status_kib(pid, "VmRSS"));
    const auto counts = upload_counts(*program);
    if (counts.rows < 0) return state.SkipWithError("get_uploads_stats gave no figures");
    if (intake_s == 0 && counts.rows >= files) intake_s = seconds_since(began);
    done = counts.done;
    failed = counts.ended_badly;
    if (intake_s > 0 && done + failed >= files) break;
    std::this_thread::sleep_for(1s);
  }
  const double drain_s = seconds_since(began);
  const double cpu_s = static_cast<double>(test::cpu_ticks(pid) - ticks_began) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
  const long rss_peak = std::max(rss_peak_seen, test::status_kib(pid, "VmHWM"));
  const long rss_drained = test::status_kib(pid, "VmRSS");
  const std::string load_run = load_average();
  std::this_thread::sleep_for(rest);
  const long rss_rested = test::status_kib(pid, "VmRSS");
  const auto reads = time_reads(*program, files);
  const std::string load_reads = load_average();
  const auto db_bytes = database_bytes(run_dir / "data");

  fmt::print(stderr,
             "files {}: intake {:.0f} files/s ({:.1f} s), upload {:.0f} files/s ({:.1f} s), "
             "failed {}, cpu {:.2f} ms/file\n",
             files, files / intake_s, intake_s, files / drain_s, drain_s, failed,
             cpu_s * 1000.0 / files);
  fmt::print(stderr,
             "files {}: rss before {:.0f} MiB, peak {:.0f} MiB, drained {:.0f} MiB, {} s later "
             "{:.0f} MiB; database {:.1f} MiB\n",
             files, mib(rss_before), mib(rss_peak), mib(rss_drained), rest.count(), mib(rss_rested),
             static_cast<double>(db_bytes) / 1048576.0);
  for (const auto& t : reads)
    fmt::print(stderr, "files {}: {:<32} {:8.1f} ms\n", files, t.name, t.ms);
  fmt::print(stderr, "files {}: load before {}, at drain {}, after the reads {}\n", files,
             load_before, load_run, load_reads);
  fmt::print(stderr, "program log: {}\n", (run_dir / "program.log").string());

  state.counters["files"] = files;
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["intake_fps"] = files / intake_s;
  state.counters["upload_fps"] = files / drain_s;
  state.counters["cpu_ms_per_file"] = cpu_s * 1000.0 / files;
  state.counters["rss_before_mib"] = mib(rss_before);
  state.counters["rss_peak_mib"] = mib(rss_peak);
  state.counters["rss_drained_mib"] = mib(rss_drained);
  state.counters["rss_rested_mib"] = mib(rss_rested);
  state.counters["db_mib"] = static_cast<double>(db_bytes) / 1048576.0;
  for (const auto& t : reads) state.counters[t.name + "_ms"] = t.ms;
}

void BM_ScaleRun(benchmark::State& state) {
  for (auto _ : state) run_size(state, static_cast<int>(state.range(0)));
}

// Sizes come from the environment, so the list is registered at start.
const bool registered = [] {
  auto* bench = benchmark::RegisterBenchmark("BM_ScaleRun", BM_ScaleRun);
  for (const int n : sizes()) bench->Arg(n);
  bench->Iterations(1)->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
