#pragma once
// What /proc tells of another process: its memory (status, smaps_rollup), its processor time and
// that of each of its threads, and its descendants. For benchmarks of the program binary.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovrel::test {

// The number of a "Key:   N [kB]" line of a /proc file; 0 when absent (or the process gone).
inline long proc_number(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string word;
  while (in >> word) {
    if (word == key + ":") {
      long value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

inline long status_kib(pid_t pid, const std::string& key) {
  return proc_number("/proc/" + std::to_string(pid) + "/status", key);
}

// Proportional memory of one process, in KiB; 0 once it is gone.
inline long pss_kib(pid_t pid) {
  return proc_number("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
}

// The fields of a /proc/.../stat line after the command name: [0] is the state (field 3).
inline std::vector<std::string> stat_fields(const std::string& file, std::string* name = nullptr) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {};
  if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// User plus system time in clock ticks, of every thread the process ever had (field 14, 15).
inline long long cpu_ticks(pid_t pid) {
  const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  return f.size() > 12 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : 0;
}

inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (f.size() > 1 && std::atoi(f[1].c_str()) == parent) out.push_back(pid);
  }
  if (proc != nullptr) closedir(proc);
  return out;
}

// The process and its descendants (a WebKit view's web and network processes), in KiB.
inline long tree_pss_kib(pid_t root) {
  long sum = pss_kib(root);
  for (const pid_t child : children_of(root)) sum += tree_pss_kib(child);
  return sum;
}

// One thread: its name, time on a processor (ns, schedstat) and how often it went to sleep
// of its own accord (each such sleep is followed by a wake-up).
struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  long long run_ns = 0;
  long long voluntary_switches = 0;
};

inline std::vector<ThreadSample> thread_samples(pid_t pid) {
  std::vector<ThreadSample> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  DIR* tasks = opendir(base.c_str());
  while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
    const pid_t tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    ThreadSample s;
    s.tid = tid;
    std::ifstream(base + entry->d_name + "/comm") >> s.name;
    std::ifstream(base + entry->d_name + "/schedstat") >> s.run_ns;
    s.voluntary_switches = proc_number(base + entry->d_name + "/status", "voluntary_ctxt_switches");
    out.push_back(s);
  }
  if (tasks != nullptr) closedir(tasks);
  return out;
}

}  // namespace tovrel::test
