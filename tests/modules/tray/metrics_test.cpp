// The tray's gathering when the pool cannot answer, and the object the interface receives.
#include "modules/tray/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "actors/registry.hpp"
#include "modules/system/metrics.hpp"
#include "support/log_capture.hpp"
#include "support/system_metrics_guard.hpp"

namespace tovrel::modules::tray {
namespace {

using namespace std::chrono_literals;

// A registry whose pool channel is the test's.
struct Registry {
  // The members' own initializers run before this body, so the channel already exists when it is
  // registered. Without a pool the registry is still set in the cell, which differs from a cell
  // that was never set.
  explicit Registry(bool with_pool = true) {
    auto registry = std::make_shared<actors::ActorRegistry>();
    if (with_pool) registry->pool = pool;
    cell.set(registry);
  }
  // The test keeps this handle to the channel in order to play the pool: it receives, closes or
  // counts the messages that the gathering sends.
  actors::Sender<actors::upload::PoolMessage> pool =
      runtime::Channel<actors::upload::PoolMessage>::create();
  actors::RegistryCell cell;
};

// The gathering reaches the pool only through the cell given here, so a test picks its scenario by
// choosing the cell. The cell stays alive in the test for the whole call.
AskPoolFn pool_of(const actors::RegistryCell& cell) { return actors::pool_metrics_through(cell); }

// Counts the lines for one reason, so that a test can require exactly one fallback and not merely
// some.
std::size_t fallback_lines(const test::LogCapture& logs, const std::string& why) {
  return logs->matching("[Tray] - fallback para métricas básicas: " + why).size();
}

// The record expected whenever the pool gives no figures: idle counters, default limits, and the
// load read from the process-wide sampler.
void expect_basic(const TrayStats& s) {
  EXPECT_EQ(s.total_in_queue, 0);  // no database open: the counts are 0
  EXPECT_EQ(s.pending_count, 0);
  EXPECT_EQ(s.workers, 2u);
  EXPECT_EQ(s.active_now, 0u);
  EXPECT_EQ(s.throughput_mbps, 0.0);
  EXPECT_EQ(s.files_per_min, 0.0);
  EXPECT_EQ(s.total_sent, 0u);
  EXPECT_EQ(s.total_bytes, 0u);
  EXPECT_EQ(s.max_workers_by_throughput, 100u);
  EXPECT_EQ(s.throttle_factor, 1.0);
  // The sampler stores hundredths of a percent as a whole number; 3740 becomes 37.4. Dividing by a
  // double keeps the fraction.
  EXPECT_EQ(s.cpu_usage, static_cast<double>(system::CPU_USAGE.load()) / 100.0);
  EXPECT_EQ(s.ram_usage, static_cast<double>(system::RAM_USAGE.load()) / 100.0);
}

// Gathering samples the machine's load; each test puts it back.
class TrayMetrics : public ::testing::Test {
 protected:
  test::SystemMetricsGuard metrics;
};

TEST_F(TrayMetrics, ASilentPoolGivesTheBasicFiguresAfterTheWait) {
  Registry registry;
  test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  // Nothing receives from the channel, so the request is accepted but never answered and the full
  // wait runs out.
  const auto stats = collect_metrics_async({.pool_wait = 30ms, .ask_pool = pool_of(registry.cell)});
  // Only the lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  expect_basic(stats);
  EXPECT_EQ(fallback_lines(logs, "Timeout ao obter métricas do PoolActor"), 1u);
  EXPECT_EQ(registry.pool->size(), 1u);  // the request was sent
}

TEST_F(TrayMetrics, EveryWayThePoolFailsFallsBack) {
  struct Case {
    const char* name;
    bool started, with_pool, pool_ended;
    std::string logged;  // empty: nothing logged
  };
  // With no actor system or no pool there is nobody to ask, and the fallback is silent. Only a
  // pool that was registered and then ended is logged, because there the send itself failed.
  const Case cases[] = {
      {"actor system not started", false, true, false, ""},
      {"no pool in the registry", true, false, false, ""},
      {"pool ended", true, true, true, "Erro ao enviar GetMetrics: channel closed"},
  };
  for (const auto& c : cases) {
    Registry registry(c.with_pool);
    // Closed before the gathering starts, so the failure comes from sending the request, not from
    // waiting for its reply.
    if (c.pool_ended) registry.pool->close();
    actors::RegistryCell unset;
    test::LogCapture logs;
    // A case that has not started gets the cell that was never set, even though its registry holds
    // a pool.
    const auto stats = collect_metrics_async(
        {.pool_wait = 5ms, .ask_pool = pool_of(c.started ? registry.cell : unset)});
    expect_basic(stats);
    if (c.logged.empty()) {
      // No reason is given, so a fallback line of whatever kind fails the case.
      EXPECT_TRUE(logs->matching("[Tray] - fallback").empty()) << c.name;
    } else {
      EXPECT_EQ(fallback_lines(logs, c.logged), 1u) << c.name;
    }
  }
}

TEST_F(TrayMetrics, APoolThatDropsTheReplyFallsBackAtOnce) {
  Registry registry;
  // Dropping the request destroys its reply end, which wakes the waiting side with a closed
  // channel. The thread is declared after the registry, so it is joined before the channel handle
  // goes.
  std::jthread pool([&] { (void)registry.pool->recv(); });  // takes the request and drops it
  test::LogCapture logs;
  // The wait is far longer than the test needs. The reason logged must be the closed reply, not
  // the timeout, which shows that the gathering did not sit it out.
  const auto stats = collect_metrics_async({.pool_wait = 10s, .ask_pool = pool_of(registry.cell)});
  expect_basic(stats);
  EXPECT_EQ(fallback_lines(logs, "Erro ao receber métricas: channel closed"), 1u);
}

TEST_F(TrayMetrics, TheAnswerOfThePoolFillsItsTenFields) {
  Registry registry;
  std::jthread pool([&] {
    // The message stays in a local variable because the request below is a reference into it and
    // must last until the reply is sent.
    auto message = registry.pool->recv();
    auto& request = std::get<actors::upload::GetMetrics>(*message);
    // The ten values all differ, so two fields copied crosswise, such as 4.5 files per minute and
    // 2.25 MB/s, would fail the comparison.
    request.reply.send({.workers = 7,
                        .active_now = 3,
                        .total_sent = 11,
                        .total_bytes = 12345,
                        .files_per_min = 4.5,
                        .throughput_mbps = 2.25,
                        .cpu_usage = 10.5,
                        .ram_usage = 20.5,
                        .max_workers_by_throughput = 40,
                        .throttle_factor = 0.75});
  });
  const auto s = collect_metrics_async({.pool_wait = 10s, .ask_pool = pool_of(registry.cell)});
  // The whole record is compared. The two queue counts come from the database, which is not open
  // here, and the CPU and RAM figures must be the pool's, not the sampler's.
  EXPECT_EQ(s, (TrayStats{.total_in_queue = 0,
                          .pending_count = 0,
                          .workers = 7,
                          .active_now = 3,
                          .throughput_mbps = 2.25,
                          .files_per_min = 4.5,
                          .total_sent = 11,
                          .total_bytes = 12345,
                          .cpu_usage = 10.5,
                          .ram_usage = 20.5,
                          .max_workers_by_throughput = 40,
                          .throttle_factor = 0.75}));
}

TEST_F(TrayMetrics, TheObjectHasThirteenSortedKeysAndNullForNonFiniteFigures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The extremes check number types: -1 must stay signed, and the largest 64-bit count must keep
  // all its digits, which a double could not hold.
  const TrayStats s{.total_in_queue = -1,
                    .pending_count = 2,
                    .workers = 3,
                    .active_now = 4,
                    .throughput_mbps = inf,
                    .files_per_min = 1.5,
                    .total_sent = 5,
                    .total_bytes = 18'446'744'073'709'551'615ULL,
                    .cpu_usage = nan,
                    .ram_usage = 25.0,
                    .max_workers_by_throughput = 100,
                    .throttle_factor = -inf};
  // The exact text is compared, so key order counts too. Twelve keys come from the record and
  // is_paused from the argument. JSON has no NaN or infinity, so those three figures become null,
  // while 25.0 keeps its decimal.
  EXPECT_EQ(stats_json(s, true).dump(),
            R"({"active_now":4,"cpu_usage":null,"files_per_min":1.5,"is_paused":true,)"
            R"("max_workers_by_throughput":100,"pending_count":2,"ram_usage":25.0,)"
            R"("throttle_factor":null,"throughput_mbps":null,"total_bytes":18446744073709551615,)"
            R"("total_in_queue":-1,"total_sent":5,"workers":3})");
}

}  // namespace
}  // namespace tovrel::modules::tray
