// A full disk under the user database during uploads, through the whole actor system, the real
// bootstrap, the stalled-upload recovery and the fake web service: the database lives on a small
// filesystem filled to its last byte while transfers are in flight and files arrive, then given
// its space back. Nothing stays 'uploading', every file is queued and each is registered once.
// The actor system starts once per process, so every case runs in a process of its own (CTest
// runs every case alone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "modules/upload/recovery.hpp"
#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    auto mounted = test::ScopedTmpfs::mount(data_);
    if (!mounted) GTEST_SKIP() << mounted.error();
    mount_.emplace(std::move(*mounted));
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    sys_.start_service();
  }
  void TearDown() override {
    if (HasFailure() && mount_) {
      std::error_code ec;
      fs::copy(data_, sys_.root / "data-copy", fs::copy_options::recursive, ec);
    }
    recovery_stop_ = true;
    if (recovery_.joinable()) recovery_.join();
    sys_.fake.stop();
  }

  // The recovery as the setup hook runs it, every 100 ms instead of 150 s.
  void start_recovery() {
    recovery_ = std::thread([this] {
      modules::upload::periodic_recovery(
          {.period = 100ms, .sleep = [this](std::chrono::milliseconds d) {
             std::this_thread::sleep_for(d);
             return !recovery_stop_.load();
           }});
    });
  }

  // Fills the small filesystem to its last byte; removing the ballast gives the space back.
  void fill_disk() {
    const int fd = ::open((data_ / "ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  void free_disk() { fs::remove(data_ / "ballast"); }

  std::int64_t count(const std::string& sql) {
    auto conn = pool_->get();
    if (!conn) return -1;
    return conn->get().query_scalar<std::int64_t>(sql).value_or(-1);
  }
  std::int64_t with_status(const std::string& status) {
    return count("SELECT COUNT(*) FROM uploads WHERE status = '" + status + "'");
  }

  test::SignedInSystem sys_{"full-disk"};
  fs::path data_ = sys_.root / "data";
  std::optional<test::ScopedTmpfs> mount_;
  database::PoolHandle pool_;
  std::thread recovery_;
  std::atomic<bool> recovery_stop_{false};
};

// Transfers held at the storage while the disk fills: their registration marks and 'failed'
// writes give up; photos written into the watched folder and a new subfolder meanwhile cannot
// be taken in. Once the space is back every photo is sent and registered once, and no row is
// left 'uploading'.
TEST_F(FullDiskTest, AFullDiskDuringUploadsStrandsNothingOnceTheSpaceIsBack) {
  constexpr int kBefore = 8;
  constexpr int kDuring = 6;
  ASSERT_TRUE(sys_.sign_in("userA").has_value());
  pool_ = *database::get_pool();
  auto settings = test::fast_actor_settings();
  settings.discovery.readiness_interval = 20ms;
  auto started = init_actor_system(sys_.app, settings);
  ASSERT_TRUE(started.has_value()) << started.error();
  start_recovery();

  const auto folder = sys_.root / "fotos";
  sys_.write_photos(folder, "ANTES", kBefore);
  sys_.fake.add_fault(fake::Fault("PUT /storage/*").always().gate("puts"));
  ASSERT_TRUE(sys_.monitor(folder).has_value());
  ASSERT_TRUE(sys_.fake.wait_for_requests("PUT /storage/*", 2, 60s));

  test::LogCapture logs;
  fill_disk();
  sys_.fake.release_gate("puts");
  sys_.write_photos(folder, "DURANTE", kDuring / 2);
  sys_.write_photos(folder / "nova", "NOVA", kDuring - kDuring / 2);
  ASSERT_TRUE(eventually(
      [&] {
        return !logs->matching("[Worker] Gravação desistida - upload fica para a recuperação")
                    .empty();
      },
      60s));
  ASSERT_TRUE(eventually(
      [&] { return !logs->matching("[Discovery] - erro ao processar arquivo ").empty(); }, 60s));
  std::this_thread::sleep_for(300ms);  // the outage lasts: waits offer their files again meanwhile
  free_disk();

  constexpr int kAll = kBefore + kDuring;
  ASSERT_TRUE(eventually([&] { return with_status("done") == kAll; }, 60s))
      << with_status("done") << " done, " << with_status("uploading") << " uploading, "
      << with_status("pending") << " pending, " << with_status("failed") << " failed" <<
      [&] {
        std::string out;
        for (const auto& e : logs->matching("")) {
          if (e.level >= telemetry::Level::Warn || e.message.find("Discovery") != std::string::npos)
            out += "\n" + e.message.substr(0, 300);
        }
        return out;
      }();
  EXPECT_EQ(with_status("uploading"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), kAll);
  std::map<std::string, int> registered;
  for (const auto& r : sys_.fake.registrations()) ++registered[r.original_name];
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(kAll));
  for (const auto& [name, times] : registered) EXPECT_EQ(times, 1) << name;
  auto conn = pool_->get();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->get().query_scalar<std::string>("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace tovrel::actors::upload
