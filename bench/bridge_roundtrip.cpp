// Round trip of 1,000 `is_paused_command` calls through the loopback bridge (HTTP keep-alive
// from a client thread, the real dispatcher, the headless shell's main loop), median and p99,
// beside the same calls handed to the dispatcher directly from a thread that is not the loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "context/app_config.hpp"
#include "context/asset_server.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/bridge/bridge_server.hpp"
#include "main/shell/headless_shell.hpp"
#include "main/shell/plugins.hpp"
#include "support/fixture_assets.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

// Measures what the HTTP bridge adds to a command call by timing the same command along two paths.
// Both benchmarks start a Loop, build the command dispatcher on its shell, and collect one
// duration per call for report to sort and summarise. In the first path a client posts JSON to the
// bridge server and waits for the response; in the second the benchmark thread invokes the
// dispatcher and blocks until the reply callback fires.
constexpr int kCalls = 1000;
// Given to the server in its options and sent by the client in a header; the two must agree.
constexpr const char* kSecret = "bench-secret-bench-secret-bench!";

// The shell's loop on a thread of its own.
struct Loop {
  std::shared_ptr<main::shell::HeadlessShell> shell =
      std::make_shared<main::shell::HeadlessShell>();
  std::atomic<bool> started{false};
  // Declared last because members are initialised in order and the new thread uses both shell and
  // started at once.
  std::thread thread{[this] { shell->run([this] { started = true; }); }};
  Loop() {
    while (!started) std::this_thread::yield();
  }
  ~Loop() {
    // The loop has to be told to quit before the join, or the join would wait on a loop that is
    // still running.
    shell->quit();
    thread.join();
  }
};

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  // Needs at least one sample, since an empty vector has no element 0. With 1,000 samples the
  // median is index 500 and p99 is index 990, which leaves nine slower calls above it.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(micros.size());
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  Loop loop;
  const auto commands = interface::ipc::create_invoke_handler(loop.shell);
  const interface::ipc::Dispatcher plugins(main::shell::build_plugin_table({}), loop.shell);
  const context::AssetServer assets(context::embedded_fixture().assets, context::app_config());
  main::bridge::BridgeOptions options;
  options.secret = kSecret;
  // The server receives plain pointers to the assets and both dispatchers, so they are declared
  // before it and destroyed after it.
  main::bridge::BridgeServer server({&assets, &commands, &plugins, nullptr, loop.shell, {}},
                                    options);
  // Port 0 lets the system pick a free port, which the client then reads from server.port().
  if (!server.start(0)) {
    state.SkipWithError("bridge did not start");
    return;
  }
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  const httplib::Headers headers{{"X-Tovrel-Bridge", kSecret}};
  const std::string body = R"({"cmd":"is_paused_command","args":{}})";
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      auto res = client.Post("/__ipc", headers, body, "application/json");
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      if (!res || res->status != 200) {
        state.SkipWithError("call failed");
        return;
      }
      micros.push_back(took);
    }
  }
  report(state, micros);
  server.stop();
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same calls without the bridge: the dispatcher hands each to the loop and waits.
void BM_DispatcherFromAnotherThread(benchmark::State& state) {
  Loop loop;
  const auto commands = interface::ipc::create_invoke_handler(loop.shell);
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      // These locals are captured by reference in the reply callback, so the pass must not end
      // before the callback has run.
      std::mutex mutex;
      std::condition_variable done;
      bool answered = false;
      const auto start = Clock::now();
      commands.invoke("is_paused_command", nlohmann::json::object(), [&](interface::ipc::Reply) {
        // Notifying under the lock stops the waiter from seeing the flag and destroying the
        // condition variable during notify_all. A reply that arrives before the wait begins is not
        // lost, because the predicate checks the flag first.
        std::lock_guard lock(mutex);
        answered = true;
        done.notify_all();
      });
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return answered; });
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  report(state, micros);
}
BENCHMARK(BM_DispatcherFromAnotherThread)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
