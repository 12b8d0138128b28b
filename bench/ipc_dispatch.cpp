// One call through the command dispatcher (argument reading, matching among the program's rows,
// the run mode, the reply) beside the same handler called directly; and a 2 MiB byte buffer
// written as a JSON number array beside a plain loop writing the same digits.
#include <benchmark/benchmark.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "interface/ipc/reply.hpp"
#include "platform/app_handle.hpp"
#include "support/platform/recording_app_handle.hpp"

namespace {

using namespace tovrel;
using interface::ipc::RunMode;

std::string bench_handler(const std::string& target_id, std::optional<std::uint32_t> limit) {
  return target_id + ":" + std::to_string(limit.value_or(50));
}

// The program's rows plus the two bench rows, as a real call would meet them.
interface::ipc::Dispatcher bench_dispatcher() {
  auto table = interface::ipc::build_command_table();
  table.add("bench_sync_row", RunMode::Sync, {"targetId", "limit"}, bench_handler);
  table.add("bench_async_row", RunMode::Async, {"targetId", "limit"}, bench_handler);
  return interface::ipc::Dispatcher(std::move(table),
                                    std::make_shared<platform::RecordingAppHandle>());
}

const nlohmann::json kArgs = {{"targetId", "album-4521"}, {"limit", 20}};

void BM_SyncRowThroughDispatcher(benchmark::State& state) {
  const auto dispatcher = bench_dispatcher();
  std::string last;
  for (auto _ : state) {
    dispatcher.dispatch("bench_sync_row", kArgs,
                        [&](interface::ipc::Reply r) { last = std::move(r.json); });
    benchmark::DoNotOptimize(last);
  }
}
BENCHMARK(BM_SyncRowThroughDispatcher);

void BM_SyncRowHandlerDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_handler("album-4521", 20U));
}
BENCHMARK(BM_SyncRowHandlerDirect);

// The reply comes from a pool task; each iteration waits for it.
void BM_AsyncRowThroughDispatcher(benchmark::State& state) {
  const auto dispatcher = bench_dispatcher();
  std::mutex mutex;
  std::condition_variable cv;
  for (auto _ : state) {
    bool done = false;
    dispatcher.dispatch("bench_async_row", kArgs, [&](interface::ipc::Reply r) {
      benchmark::DoNotOptimize(r.json);
      std::lock_guard lock(mutex);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
}
BENCHMARK(BM_AsyncRowThroughDispatcher)->UseRealTime();

void BM_AsyncRowHandlerDirect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench_handler("album-4521", 20U));
}
BENCHMARK(BM_AsyncRowHandlerDirect);

std::vector<std::uint8_t> chunk() {
  std::vector<std::uint8_t> bytes(2U << 20);
  std::mt19937 random(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_BytesReply2MiB(benchmark::State& state) {
  const auto bytes = chunk();
  for (auto _ : state) benchmark::DoNotOptimize(interface::ipc::write_reply(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BytesReply2MiB);

// The baseline: to_chars per byte into a reserved string.
void BM_BytesPlainLoop2MiB(benchmark::State& state) {
  const auto bytes = chunk();
  for (auto _ : state) {
    std::string out;
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out.push_back(',');
      const auto end = std::to_chars(digits, digits + sizeof(digits), bytes[i]).ptr;
      out.append(digits, end);
    }
    out.push_back(']');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BytesPlainLoop2MiB);

// For reference: the general JSON writer on the same buffer.
void BM_BytesGeneralJson2MiB(benchmark::State& state) {
  const auto bytes = chunk();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json(bytes).dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BytesGeneralJson2MiB);

}  // namespace
