// The desktop window, on a display (tests/support/desktop-session build/test-work <this>):
// - the round trip of 1,000 `is_paused_command` calls made one after the other by the page
//   through the window's message handler and the real dispatcher (median and p99, timed in the
//   page);
// - the proportional memory (PSS, /proc/PID/smaps_rollup) of the program with the fixture page,
//   summed over its UI process and its WebKit child processes, beside a minimal WebKitGTK
//   program that loads the same page, summed the same way.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_config.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/shell/window_ipc.hpp"
#include "main/shell/window_shell.hpp"
#include "support/child_process.hpp"
#include "support/fixture_assets.hpp"
#include "support/test_dirs.hpp"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;

constexpr int kCalls = 1000;
// Memory is read once the pages have loaded and the processes have settled.
constexpr auto kSettle = 5s;

std::filesystem::path bench_dir(const std::string& name) {
  const auto dir = test::work_root() / "bench-window" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

template <class Pred>
bool pump_until(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string page_json(WebKitWebView* view, const char* body) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, nullptr)) {
          gchar* text = jsc_value_to_json(value, 0);
          r->text = text != nullptr ? text : "null";
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, 120s);
  return result.text;
}

void BM_WindowIpcRoundTrip(benchmark::State& state) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    state.SkipWithError("no display");
    return;
  }
  static const context::AppContext app(context::app_config(), context::embedded_fixture());
  main::shell::WindowShellOptions options;
  options.app_data_dir = bench_dir("ipc");
  auto shell = *main::shell::WindowShell::create(app, options);
  // The page sends each call once the previous reply has reached it, so the time between two
  // calls reaching the dispatcher is one whole round trip (the page's own clock counts whole
  // milliseconds only).
  std::vector<std::chrono::steady_clock::time_point> starts;
  interface::ipc::DispatcherOptions hooks;
  hooks.on_handler_start = [&](std::string_view command) {
    if (command == "is_paused_command") starts.push_back(std::chrono::steady_clock::now());
  };
  interface::ipc::Dispatcher dispatcher(interface::ipc::create_invoke_handler(shell, hooks));
  main::shell::WindowIpc ipc(shell, dispatcher);
  shell->start();
  pump_until([&] {
    return page_json(shell->web_view(), "return document.documentElement.dataset.booted ?? null") ==
           "\"true\"";
  });
  for (auto _ : state) {
    starts.clear();
    const auto began = std::chrono::steady_clock::now();
    const auto text = page_json(shell->web_view(),
                                "for (let i = 0; i < 1000; i++) {"
                                "  await window.__tovrelFixture.invoke('is_paused_command'); }"
                                "return true;");
    const auto total = std::chrono::steady_clock::now() - began;
    if (text != "true" || starts.size() != static_cast<std::size_t>(kCalls)) {
      state.SkipWithError("the page did not make every call");
      break;
    }
    std::vector<double> trips;
    for (std::size_t i = 1; i < starts.size(); ++i) {
      trips.push_back(std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]).count());
    }
    std::sort(trips.begin(), trips.end());
    state.counters["median_us"] = trips[trips.size() / 2];
    state.counters["p99_us"] = trips[trips.size() * 99 / 100];
    state.counters["mean_us"] =
        std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(kCalls);
  }
  shell->stop();
}
BENCHMARK(BM_WindowIpcRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// PSS in KiB of one process; 0 once it is gone.
long pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char status = 0;
    pid_t ppid = 0;
    rest >> status >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  if (proc != nullptr) closedir(proc);
  return out;
}

// The process and its descendants (the WebKit web and network processes), in KiB.
long tree_pss_kib(pid_t root) {
  long sum = pss_kib(root);
  for (const pid_t child : children_of(root)) sum += tree_pss_kib(child);
  return sum;
}

long measure(const std::string& program, const std::string& ready_text, const std::string& name) {
  const auto home = bench_dir(name);
  test::ChildProcess child(program, {},
                           {{"XDG_DATA_HOME", home.string()}, {"SENTRY_DSN", ""}, {"TOVREL_LOG", "info"}},
                           home / "out.log");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (child.output().find(ready_text) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kSettle);
  const long kib = tree_pss_kib(child.pid());
  child.signal(SIGKILL);
  return kib;
}

void BM_WindowPss(benchmark::State& state) {
  for (auto _ : state) {
    const long program = measure(TOVREL_PROGRAM_BIN, "[Main] - janela principal criada", "program");
    const long minimal = measure(TOVREL_MINIMAL_WEBVIEW_BIN, "ready", "minimal");
    state.counters["program_pss_kib"] = static_cast<double>(program);
    state.counters["minimal_pss_kib"] = static_cast<double>(minimal);
    state.counters["ratio"] = minimal > 0 ? static_cast<double>(program) / static_cast<double>(minimal) : 0;
  }
}
BENCHMARK(BM_WindowPss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
