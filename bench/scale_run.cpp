// A large monitored folder through the real program (the bridge, no window) and the fake
// service binary: one album, folders of 200 small distinct photos. Per size (TOVREL_SCALE_FILES,
// "1000,10000,100000" by default) it reports the intake and upload rates, peak memory, memory
// once drained and 60 s later (TOVREL_SCALE_REST_SECONDS), the database's size, and the median
// of 7 calls of each polled command and of the first, middle and last pages. During the run the
// open album page's polls are sent every second (median and largest call of each). Then the
// program is started again over the same library (memory 60 s after the start) and every page
// is browsed, each visited for TOVREL_SCALE_VISIT_SECONDS (20 by default) with its calls sent
// every second: memory after each visit and 60 s after the last, each call's first (cold),
// median and largest time. Run by hand; TOVREL_SCALE_PROGRAM measures another build of the
// program with the same fake, and TOVREL_SCALE_DIR puts the run elsewhere (its path must hold
// no folder name the watcher skips).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

int env_seconds(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// One call as a page sends it. A list's call names its page ("first", "middle" or "last"),
// found from the list's last answer; a poll's has none.
struct Call {
  std::string name;
  std::string cmd;
  json params;
  std::string where;
  bool wrapped = true;  // the arguments are {"params": ...}
};

// The times of one call over a run or a visit, in ms.
struct Times {
  std::vector<double> ms;
  int failures = 0;
  double first() const { return ms.empty() ? -1 : ms.front(); }
  double median() const {
    if (ms.empty()) return -1;
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double largest() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

// A page's calls, sent in turn; the lists' middle and last pages follow their answers' totals.
class PageCalls {
 public:
  explicit PageCalls(std::vector<Call> calls) : calls_(std::move(calls)) {}

  void send_all(const test::BridgeProgram& program) {
    for (const auto& call : calls_) {
      json params = call.params;
      if (!call.where.empty()) params["page"] = page_of(call);
      const json args = call.wrapped ? json{{"params", params}} : params;
      const auto began = Clock::now();
      const auto reply = program.ipc(call.cmd, args);
      const double ms = seconds_since(began) * 1000.0;
      auto& times = times_[call.name];
      if (!reply.value("ok", false)) {
        if (times.failures++ == 0) {
          fmt::print(stderr, "{} failed: {}\n", call.name, reply.dump().substr(0, 300));
        }
        continue;
      }
      times.ms.push_back(ms);
      if (reply["value"].is_object() && reply["value"].contains("total_pages")) {
        pages_[list_of(call)] = std::max<long long>(1, reply["value"].value("total_pages", 1LL));
      }
    }
  }

  const std::vector<Call>& calls() const { return calls_; }
  const Times& times(const std::string& name) { return times_[name]; }

 private:
  static std::string list_of(const Call& call) { return call.cmd + call.params.dump(); }
  long long page_of(const Call& call) const {
    const auto it = pages_.find(list_of(call));
    const long long last = it == pages_.end() ? 1 : it->second;
    if (call.where == "middle") return std::max(1LL, last / 2);
    if (call.where == "last") return last;
    return 1;
  }

  std::vector<Call> calls_;
  std::map<std::string, Times> times_;
  std::map<std::string, long long> pages_;
};

json queue_params(json extra = json::object()) {
  json params = {{"per_page", kPerPage}, {"target_id", kAlbumId}};
  params.update(extra);
  return params;
}

json monitored_params(const std::string& mode, json extra = json::object()) {
  json params = {{"target_id", kAlbumId},
                 {"mode", mode},
                 {"per_page", kPerPage},
                 {"order_by", "created_at"},
                 {"order_dir", "DESC"}};
  params.update(extra);
  return params;
}

// A list's first, middle and last page (or the ones named).
void add_list(std::vector<Call>& calls, const std::string& name, const std::string& cmd,
              const json& params, std::vector<std::string> where = {"first", "middle", "last"}) {
  for (auto& w : where) calls.push_back({fmt::format("{}_{}", name, w), cmd, params, w});
}

// What the open album page asks every second during a run: the queue tab's counters and its
// first page (read again as the counters move), the monitoring tab's counters and the listed
// files; the middle page and the by-name lists are the ones a user paging through would ask.
std::vector<Call> album_page_polls() {
  std::vector<Call> calls = {
      {"get_uploads_stats", "get_uploads_stats", {{"target_id", kAlbumId}}, ""},
      {"get_monitor_stats", "get_monitor_stats", {{"targetId", kAlbumId}}, "", false}};
  add_list(calls, "queue_page", "query_uploads_paginated", queue_params(), {"first", "middle"});
  add_list(calls, "monitored_discovered", "query_monitoring_files_paginated",
           monitored_params("discovered"), {"first"});
  for (const char* mode : {"enqueued", "active"}) {
    add_list(calls, fmt::format("monitored_{}_by_name", mode), "query_monitoring_files_paginated",
             monitored_params(mode, {{"order_by", "file_name"}, {"order_dir", "ASC"}}), {"first"});
  }
  return calls;
}

struct Page {
  std::string name;
  std::vector<Call> calls;
};

// Every page of the program over one album's library, as a user opens them in turn.
std::vector<Page> every_page() {
  std::vector<Page> pages;
  {
    Page queue{"album_queue", {}};
    queue.calls.push_back(
        {"get_uploads_stats", "get_uploads_stats", {{"target_id", kAlbumId}}, ""});
    add_list(queue.calls, "queue", "query_uploads_paginated", queue_params());
    for (const char* by : {"file_name", "file_size", "progress", "created_at"}) {
      for (const char* dir : {"asc", "desc"}) {
        add_list(queue.calls, fmt::format("queue_by_{}_{}", by, dir), "query_uploads_paginated",
                 queue_params({{"order_by", by}, {"order_dir", dir}}), {"first", "middle"});
      }
    }
    pages.push_back(std::move(queue));
  }
  {
    Page statuses{"album_queue_by_status", {}};
    for (const char* status :
         {"preparing,pending", "uploading,retrying", "done", "failed", "cancelled"}) {
      add_list(statuses.calls, fmt::format("queue_{}", status), "query_uploads_paginated",
               queue_params({{"status", status}}));
    }
    pages.push_back(std::move(statuses));
  }
  {
    Page all{"queues", {}};
    all.calls.push_back({"get_uploads_stats_all", "get_uploads_stats", json::object(), ""});
    add_list(all.calls, "all_queues", "query_uploads_paginated", {{"per_page", kPerPage}});
    pages.push_back(std::move(all));
  }
  for (const char* mode :
       {"discovered", "uploaded", "enqueued", "active", "uploading", "failed", "ignored"}) {
    Page monitored{fmt::format("monitored_{}", mode), {}};
    monitored.calls.push_back(
        {"get_monitor_stats", "get_monitor_stats", {{"targetId", kAlbumId}}, "", false});
    for (const char* by : {"created_at", "file_name", "file_size", "status"}) {
      for (const char* dir : {"ASC", "DESC"}) {
        add_list(monitored.calls, fmt::format("{}_by_{}_{}", mode, by, dir),
                 "query_monitoring_files_paginated",
                 monitored_params(mode, {{"order_by", by}, {"order_dir", dir}}),
                 {"first", "middle"});
      }
    }
    pages.push_back(std::move(monitored));
  }
  {
    Page logs{"activity_log", {}};
    add_list(logs.calls, "logs", "query_logs_paginated", {{"per_page", kPerPage}});
    add_list(logs.calls, "logs_search", "query_logs_paginated",
             {{"per_page", kPerPage}, {"search", "IMG_0042"}}, {"first"});
    pages.push_back(std::move(logs));
  }
  {
    Page album_logs{"album_log", {}};
    add_list(album_logs.calls, "album_logs", "query_logs_paginated",
             {{"per_page", kPerPage}, {"target_id", kAlbumId}});
    pages.push_back(std::move(album_logs));
  }
  {
    Page system{"system_log", {}};
    add_list(system.calls, "system_logs", "query_system_logs_paginated", {{"per_page", kPerPage}});
    add_list(system.calls, "system_logs_search", "query_system_logs_paginated",
             {{"per_page", kPerPage}, {"search", "upload"}}, {"first"});
    pages.push_back(std::move(system));
  }
  return pages;
}

// Sends `calls` every second on a thread of its own until stopped, as the open page does.
class Poller {
 public:
  Poller(const test::BridgeProgram& program, std::vector<Call> calls)
      : calls_(std::move(calls)), thread_([this, &program] { run(program); }) {}
  ~Poller() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  PageCalls& calls() { return calls_; }

 private:
  void run(const test::BridgeProgram& program) {
    while (!stopping_) {
      const auto began = Clock::now();
      calls_.send_all(program);
      std::this_thread::sleep_until(began + 1s);
    }
  }

  PageCalls calls_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

void print_times(const std::string& prefix, PageCalls& calls, benchmark::State* state = nullptr) {
  std::set<std::string> seen;
  for (const auto& call : calls.calls()) {
    if (!seen.insert(call.name).second) continue;
    const auto& t = calls.times(call.name);
    fmt::print(stderr, "{} {:<40} first {:8.1f}  median {:8.1f}  largest {:8.1f} ms ({} calls{})\n",
               prefix, call.name, t.first(), t.median(), t.largest(), t.ms.size(),
               t.failures > 0 ? fmt::format(", {} failed", t.failures) : "");
    if (state != nullptr) {
      state->counters["poll_" + call.name + "_median_ms"] = t.median();
      state->counters["poll_" + call.name + "_largest_ms"] = t.largest();
    }
  }
}

// Lines of the program's log holding `text`.
int log_lines_with(const std::filesystem::path& log, const std::string& text) {
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// Memory of `pid` sampled once a second for `span`: the largest seen and the last.
std::pair<long, long> rss_over(pid_t pid, std::chrono::seconds span) {
  long peak = 0;
  long last = 0;
  const auto until = Clock::now() + span;
  do {
    last = test::status_kib(pid, "VmRSS");
    peak = std::max(peak, last);
    std::this_thread::sleep_for(1s);
  } while (Clock::now() < until);
  return {peak, last};
}

void run_size(benchmark::State& state, int files) {
  const char* other = std::getenv("TOVREL_SCALE_PROGRAM");
  const std::string binary = other != nullptr && *other != '\0' ? other : TOVREL_PROGRAM_BIN;
  const auto rest = std::chrono::seconds(env_seconds("TOVREL_SCALE_REST_SECONDS", 60));
  const auto visit = std::chrono::seconds(env_seconds("TOVREL_SCALE_VISIT_SECONDS", 20));
  const char* dir = std::getenv("TOVREL_SCALE_DIR");
  const auto root = dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                                   : test::work_root() / "bench-scale";
  const auto run_dir = root / "run";
  // Only the start again and the browsing, over the library an earlier run left.
  const bool browse_only = env_seconds("TOVREL_SCALE_BROWSE_ONLY", 0) != 0;
  if (browse_only && !std::filesystem::exists(run_dir / "data")) {
    return state.SkipWithError("no earlier run's library to browse");
  }
  if (!browse_only) std::filesystem::remove_all(run_dir);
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
  std::optional<test::BridgeProgram> program;
  const auto fail = [&](const std::string& step, const json& reply) {
    state.SkipWithError(fmt::format("{}: {}", step, reply.dump()).c_str());
  };
  // The commands in turn; false (and the benchmark skipped) at the first that fails.
  const auto send = [&](const std::vector<std::pair<std::string, json>>& commands) {
    for (const auto& [cmd, args] : commands) {
      if (const auto reply = program->ipc(cmd, args); !reply.value("ok", false)) {
        fail(cmd, reply);
        return false;
      }
    }
    return true;
  };
  const std::vector<std::pair<std::string, json>> sign_in = {
      {"store_token", {{"token", kToken}}},
      {"init_user_database",
       {{"userId", "3101"},
        {"userName", "Fotógrafa de eventos"},
        {"userEmail", "eventos@estudio.com.br"}}}};
  json chosen = {{"targetId", kAlbumId},
                 {"targetType", "album"},
                 {"targetName", kAlbumTitle},
                 {"includeSubdirs", true}};
  json start = chosen;
  start["folderPath"] = folder.string();
  const std::pair<std::string, json> active = {
      "update_monitor_status",
      {{"id", "album:" + kAlbumId}, {"status", "active"}, {"lastError", nullptr}}};
  const auto log = run_dir / "program.log";
  if (!browse_only) {
    program = test::BridgeProgram::start(binary, run_dir, fake->api_url);
    if (!program) return state.SkipWithError("the program did not print its bridge");
    if (!send(sign_in)) return;
    const pid_t pid = program->pid();
    const long rss_before = test::status_kib(pid, "VmRSS");
    program->answer_dialog("folder", folder.string());
    auto polls = std::make_unique<Poller>(*program, album_page_polls());
    const auto began = Clock::now();
    const long long ticks_began = test::cpu_ticks(pid);
    if (!send({{"select_monitoring_folder", chosen}, {"start_monitor", start}, active})) return;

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
    polls->stop();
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
    const int slow_lines = log_lines_with(log, "demorou mais de");

    fmt::print(stderr,
               "files {}: intake {:.0f} files/s ({:.1f} s), upload {:.0f} files/s ({:.1f} s), "
               "failed {}, cpu {:.2f} ms/file\n",
               files, files / intake_s, intake_s, files / drain_s, drain_s, failed,
               cpu_s * 1000.0 / files);
    fmt::print(stderr,
               "files {}: rss before {:.0f} MiB, peak {:.0f} MiB, drained {:.0f} MiB, {} s later "
               "{:.0f} MiB; database {:.1f} MiB\n",
               files, mib(rss_before), mib(rss_peak), mib(rss_drained), rest.count(),
               mib(rss_rested), static_cast<double>(db_bytes) / 1048576.0);
    print_times(fmt::format("files {}: poll during the run", files), polls->calls(), &state);
    fmt::print(stderr, "files {}: {} slow-statement lines in the program's log\n", files,
               slow_lines);
    for (const auto& t : reads)
      fmt::print(stderr, "files {}: {:<32} {:8.1f} ms\n", files, t.name, t.ms);
    fmt::print(stderr, "files {}: load before {}, at drain {}, after the reads {}\n", files,
               load_before, load_run, load_reads);
    polls.reset();
    state.counters["files"] = files;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["intake_fps"] = files / intake_s;
    state.counters["upload_fps"] = files / drain_s;
    state.counters["cpu_ms_per_file"] = cpu_s * 1000.0 / files;
    state.counters["rss_before_mib"] = mib(rss_before);
    state.counters["rss_peak_mib"] = mib(rss_peak);
    state.counters["rss_drained_mib"] = mib(rss_drained);
    state.counters["rss_rested_mib"] = mib(rss_rested);
    state.counters["slow_lines"] = slow_lines;
    state.counters["db_mib"] = static_cast<double>(db_bytes) / 1048576.0;
    for (const auto& t : reads) state.counters[t.name + "_ms"] = t.ms;
  }

  // The same library started again: the stored watch walks the folder, nothing to upload.
  if (program) {
    std::filesystem::copy_file(log, run_dir / "program-run.log",
                               std::filesystem::copy_options::overwrite_existing);
    program->process().signal(SIGTERM);
    program->process().wait_exit(60s);
    program.reset();
  }
  program = test::BridgeProgram::start(binary, run_dir, fake->api_url);
  if (!program) return state.SkipWithError("the program did not start again");
  const pid_t pid = program->pid();
  const auto restarted = Clock::now();
  json again = start;
  again["verifyInServer"] = false;
  if (!send(sign_in) || !send({{"start_monitor", again}, active})) return;
  const double start_answer_s = seconds_since(restarted);
  auto [restart_peak, restart_rested] = rss_over(
      pid, std::chrono::duration_cast<std::chrono::seconds>(rest - (Clock::now() - restarted)));
  restart_peak = std::max(restart_peak, test::status_kib(pid, "VmHWM"));
  fmt::print(stderr,
             "files {}: start again: start_monitor answered in {:.1f} s; rss peak {:.0f} MiB, "
             "{} s after the start {:.0f} MiB (load {})\n",
             files, start_answer_s, mib(restart_peak), rest.count(), mib(restart_rested),
             load_average());

  // Every page in turn, each visited for `visit` with its calls sent every second.
  const long browse_before = test::status_kib(pid, "VmRSS");
  long browse_peak = browse_before;
  fmt::print(stderr, "files {}: browse: rss before any page {:.0f} MiB\n", files,
             mib(browse_before));
  double log_first_rows_ms = 0;
  // TOVREL_SCALE_PAGES names the pages to visit (all when unset), e.g. "monitored_uploaded".
  const char* only = std::getenv("TOVREL_SCALE_PAGES");
  const std::string chosen_pages = only != nullptr ? fmt::format(",{},", only) : "";
  for (auto& page : every_page()) {
    if (!chosen_pages.empty() && chosen_pages.find("," + page.name + ",") == std::string::npos) {
      continue;
    }
    PageCalls calls(page.calls);
    long visit_peak = 0;
    const auto visit_began = Clock::now();
    do {
      const auto round = Clock::now();
      calls.send_all(*program);
      visit_peak = std::max(visit_peak, test::status_kib(pid, "VmRSS"));
      std::this_thread::sleep_until(round + 1s);
    } while (Clock::now() - visit_began < visit);
    const long after = test::status_kib(pid, "VmRSS");
    browse_peak = std::max({browse_peak, visit_peak, after});
    fmt::print(stderr, "files {}: browse {:<24} rss after {:.0f} MiB (peak {:.0f} MiB)\n", files,
               page.name, mib(after), mib(visit_peak));
    print_times(fmt::format("files {}:   {}", files, page.name), calls);
    for (const auto& call : page.calls) {
      if (call.cmd.find("logs") != std::string::npos && call.where == "first") {
        log_first_rows_ms = std::max(log_first_rows_ms, calls.times(call.name).first());
      }
    }
  }
  std::this_thread::sleep_for(rest);
  const long browse_rested = test::status_kib(pid, "VmRSS");
  browse_peak = std::max(browse_peak, test::status_kib(pid, "VmHWM"));
  fmt::print(stderr,
             "files {}: browse: rss peak {:.0f} MiB (since the start), {} s after the last page "
             "{:.0f} MiB; log pages' first rows cold at most {:.1f} ms; load {}\n",
             files, mib(browse_peak), rest.count(), mib(browse_rested), log_first_rows_ms,
             load_average());
  state.counters["restart_rss_peak_mib"] = mib(restart_peak);
  state.counters["restart_rss_rested_mib"] = mib(restart_rested);
  state.counters["browse_rss_peak_mib"] = mib(browse_peak);
  state.counters["browse_rss_rested_mib"] = mib(browse_rested);
  state.counters["log_first_rows_ms"] = log_first_rows_ms;
  fmt::print(stderr, "program log: {} and {}\n", (run_dir / "program-run.log").string(),
             log.string());
  state.counters["files"] = files;
  // Ended as a user ends it, so that a profiler the program runs under writes its record.
  program->process().signal(SIGTERM);
  program->process().wait_exit(60s);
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
