// Outages of the user database's writes during uploads, through the whole actor system, the real
// bootstrap, the stalled-upload recovery and the fake web service: every write of the database
// fails (full, I/O error or read-only) while registrations and a transfer are in flight, for a
// short and for long outages. The waits that outlast a write (the workers' write retries and the
// recovery's schedule) run on a test clock that covers the outage's length in an instant and
// stops 60 s after writes succeed again; by then no row is 'uploading' without a worker, no
// retryable failure is left, and every photo is registered once. The actor system starts once
// per process, so every case runs in a process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "database/repositories/queue/held_uploads.hpp"
#include "modules/upload/recovery.hpp"
#include "support/actor_system.hpp"
#include "support/actor_system_end.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/failing_vfs.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
namespace held = database::repositories::queue::held_uploads;
using namespace std::chrono_literals;
using test::eventually;
using test::WriteFault;

constexpr std::string_view kRegister = "POST /api/up/salvar-foto";
constexpr std::string_view kPut = "PUT /storage/*";

// The clock of the long waits: it moves a second per 10 real milliseconds (slow enough for a
// loaded machine's threads to keep up with it) up to its limit and stands there; a wait whose end
// lies beyond the limit lasts until the test ends.
class TestClock {
 public:
  TestClock() {
    driver_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!ended_) {
        if (now_ < limit_) {
          now_ += 1s;
          if (at_ && now_ >= at_->first) std::exchange(at_, std::nullopt)->second();
          changed_.notify_all();
        }
        changed_.wait_for(lock, 10ms, [this] { return ended_; });
      }
    });
  }
  ~TestClock() { end(); }

  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    if (driver_.joinable()) driver_.join();
  }
  // Until `d` has passed on this clock; false once the test ends.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + d;
    changed_.wait(lock, [&] { return ended_ || now_ >= until; });
    return !ended_;
  }
  std::chrono::milliseconds now() {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void run_until(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    changed_.notify_all();
  }
  // `action` once the clock reaches `at`, on the clock's thread.
  void at(std::chrono::milliseconds at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    at_.emplace(at, std::move(action));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds limit_{0};
  std::optional<std::pair<std::chrono::milliseconds, std::function<void()>>> at_;
  bool ended_ = false;
  std::thread driver_;
};

struct Outage {
  const char* name;
  WriteFault fault;
  std::chrono::seconds length;
};
void PrintTo(const Outage& outage, std::ostream* out) { *out << outage.name; }

class WriteOutageTest : public ::testing::TestWithParam<Outage> {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    vfs_ = &test::FailingVfs::install();
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    sys_.start_service();
  }
  void TearDown() override {
    if (vfs_ != nullptr) vfs_->set(WriteFault::none);
    clock_.end();
    if (recovery_.joinable()) recovery_.join();
    test::end_actor_system(ACTOR_REGISTRY());
    sys_.fake.stop();
  }

  // The recovery as the setup hook runs it, its schedule on the test clock.
  void start_recovery() {
    recovery_ = std::thread([this] {
      modules::upload::periodic_recovery(
          {.sleep = [this](std::chrono::milliseconds d) { return clock_.sleep(d); }});
    });
  }

  // The workers' waits of a second or more are their write retries': on the test clock.
  ActorSystemSettings settings() {
    auto settings = test::fast_actor_settings();
    settings.upload.worker.sleep = [this](std::chrono::milliseconds d) {
      if (d >= 1s) {
        (void)clock_.sleep(d);
      } else {
        runtime::sleep_plain(std::min<std::chrono::milliseconds>(d, 20ms));
      }
    };
    return settings;
  }

  static std::int64_t count(const std::string& sql) { return test::SignedInSystem::count(sql); }

  // Rows 'uploading' that no worker of this process holds.
  static std::int64_t stranded() {
    auto pool = database::get_pool();
    if (!pool) return -1;
    auto conn = (*pool)->get();
    if (!conn) return -1;
    auto stmt = conn->get().prepare("SELECT id FROM uploads WHERE status = 'uploading'");
    if (!stmt) return -1;
    std::int64_t n = 0;
    while (auto more = stmt->step()) {
      if (!*more) break;
      if (!held::is_held(stmt->row().get<std::string>(0).value_or(""))) ++n;
    }
    return n;
  }
  static std::int64_t retryable_failures() {
    return count(
        "SELECT COUNT(*) FROM uploads WHERE status = 'failed' AND retryable_error = 1 AND "
        "retries < 5");
  }
  static std::string summary() {
    std::string out;
    for (const char* status : {"pending", "uploading", "done", "failed"}) {
      out += fmt::format(
          "{} {}, ", count(fmt::format("SELECT COUNT(*) FROM uploads WHERE status = '{}'", status)),
          status);
    }
    return out + fmt::format("{} stranded", stranded());
  }

  test::SignedInSystem sys_{"write-outage"};
  test::FailingVfs* vfs_ = nullptr;
  TestClock clock_;
  std::thread recovery_;
};

// Two registrations and one transfer are held at the service when every write starts failing;
// they are let go at once, so their completions, records, registration mark and 'failed' write
// meet the outage, as do the claims of the photos still waiting and the intake of photos written
// meanwhile.
TEST_P(WriteOutageTest, NothingIsStrandedSixtySecondsAfterWritesSucceedAgain) {
  constexpr int kBefore = 12;
  constexpr int kDuring = 4;
  constexpr int kPhotos = kBefore + kDuring;
  // Away from the recovery's 150 s schedule: no full run falls in the 60 s after the outage.
  constexpr auto kOutageStart = 20s;
  const Outage outage = GetParam();
  ASSERT_TRUE(sys_.sign_in("userA").has_value());
  auto started = init_actor_system(sys_.app, settings());
  ASSERT_TRUE(started.has_value()) << started.error();
  start_recovery();
  clock_.run_until(kOutageStart);

  const auto folder = sys_.root / "fotos";
  sys_.write_photos(folder, "FOTO", kBefore);
  sys_.fake.add_fault(fake::Fault(std::string(kRegister)).times(2).gate("registrations"));
  sys_.fake.add_fault(fake::Fault(std::string(kPut)).nth(3).gate("transfer"));
  ASSERT_TRUE(sys_.monitor(folder).has_value());
  ASSERT_TRUE(sys_.fake.wait_for_requests(kRegister, 2, 60s));
  ASSERT_TRUE(sys_.fake.wait_for_requests(kPut, 3, 60s));
  ASSERT_TRUE(eventually([&] { return clock_.now() == kOutageStart; }, 60s));

  test::LogCapture logs;
  vfs_->set(outage.fault);
  const auto end = kOutageStart + outage.length;
  std::atomic<bool> over{false};
  clock_.at(end, [&] {
    vfs_->set(WriteFault::none);
    over = true;
  });
  sys_.fake.release_gate("registrations");
  sys_.fake.release_gate("transfer");
  sys_.write_photos(folder, "DURANTE", kDuring);
  // The clock stands until every write in flight has met the outage. On a read-only file system
  // a write first waits for a connection in real time (the pool's own limit, one worker after
  // another on a busy machine): these waits are bounds, not what is checked.
  constexpr auto kBound = 200s;
  const auto seen = [&](std::string_view what, std::size_t times) {
    return eventually([&] { return logs->matching(what).size() >= times; }, kBound);
  };
  ASSERT_TRUE(seen("[Worker] Falha ao marcar upload concluído - tentando novamente", 2));
  ASSERT_TRUE(seen("[Worker] Falha ao marcar registro - tentando novamente", 1));
  ASSERT_TRUE(seen("[Discovery] - erro ao processar arquivo ", 1));
  clock_.run_until(end + 60s);
  ASSERT_TRUE(eventually([&] { return over.load(); }, kBound));
  EXPECT_GT(vfs_->refused(), 0u);

  // Whatever is still to happen must come from waits that end within the 60 s.
  ASSERT_TRUE(eventually(
      [&] { return count("SELECT COUNT(*) FROM uploads WHERE status = 'done'") == kPhotos; },
      kBound))
      << summary();
  // A short outage is waited out; a long one outlasts the workers' write retries (the status
  // and mark writes' by 49 s or more, the completion's by 19 s or more). On a read-only file
  // system a write may wait for a connection in real time instead, past the outage's end on this
  // fast clock: there only the short outage's outcome is certain.
  const auto given_up = [&](std::string_view what) { return !logs->matching(what).empty(); };
  const auto worker_log = [&] {
    std::string out;
    for (const auto& e : logs->matching("[Worker]")) {
      if (e.level < telemetry::Level::Warn) continue;
      out += "\n" + e.message.substr(0, 200);
      if (const auto* error = e.find("error")) out += " / " + telemetry::value_text(error->value);
      if (const auto* round = e.find("round")) out += " / " + telemetry::value_text(round->value);
    }
    return out;
  };
  const std::string gave_up = "[Worker] Gravação desistida - upload fica para a recuperação";
  const std::string kept = "[Worker] Upload registrado sem conclusão gravada";
  if (outage.length < 150s) {
    EXPECT_FALSE(given_up(gave_up)) << worker_log();
    EXPECT_FALSE(given_up(kept)) << worker_log();
  } else if (outage.fault != WriteFault::read_only) {
    EXPECT_TRUE(given_up(gave_up)) << worker_log();
    if (outage.length > 600s) {
      EXPECT_TRUE(given_up(kept)) << worker_log();
    }
  }
  EXPECT_EQ(stranded(), 0);
  EXPECT_EQ(retryable_failures(), 0);
  std::map<std::string, int> registered;
  for (const auto& r : sys_.fake.registrations()) ++registered[r.original_name];
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(kPhotos));
  for (const auto& [name, times] : registered) EXPECT_EQ(times, 1) << name;
}

INSTANTIATE_TEST_SUITE_P(Outages, WriteOutageTest,
                         ::testing::Values(Outage{"Full30s", WriteFault::full, 30s},
                                           Outage{"Full200s", WriteFault::full, 200s},
                                           Outage{"Full15min", WriteFault::full, 900s},
                                           Outage{"IoError30s", WriteFault::io_error, 30s},
                                           Outage{"IoError200s", WriteFault::io_error, 200s},
                                           Outage{"IoError15min", WriteFault::io_error, 900s},
                                           Outage{"ReadOnly30s", WriteFault::read_only, 30s},
                                           Outage{"ReadOnly200s", WriteFault::read_only, 200s},
                                           Outage{"ReadOnly15min", WriteFault::read_only, 900s}),
                         [](const ::testing::TestParamInfo<Outage>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovrel::actors::upload
