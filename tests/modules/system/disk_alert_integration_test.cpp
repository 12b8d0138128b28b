// The disk-full alert fed by the database itself, on real SQLite whose file may not grow: any
// writer's full disk raises it at once (none of them reports it), and it falls once commits have
// succeeded for five seconds, announced once each way.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "modules/system/disk_alert.hpp"
#include "support/modules/system_slots.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/user_db.hpp"

namespace tovrel::modules::system {
namespace {

using namespace std::chrono_literals;

class DiskAlertFromTheDatabase : public test::UserDbTest {
 protected:
  void SetUp() override {
    test::UserDbTest::SetUp();
    if (!APP_HANDLE().is_set()) APP_HANDLE().set(std::make_shared<platform::RecordingAppHandle>());
    handle = std::dynamic_pointer_cast<platform::RecordingAppHandle>(*APP_HANDLE().get());
    ASSERT_NE(handle, nullptr);
    handle->clear();
    DISK_FULL_ACTIVE().store(false);
    set_disk_alert_clock([this] { return at; });
    database::set_write_outcome_listener(&note_write_outcome);
  }
  void TearDown() override {
    database::set_write_outcome_listener(nullptr);
    set_disk_alert_clock({});
    DISK_FULL_ACTIVE().store(false);
    test::UserDbTest::TearDown();
  }

  std::vector<bool> announced() const {
    std::vector<bool> out;
    for (const auto& e : handle->events_named(kDiskFullEvent)) {
      out.push_back(e.payload.at("active").get<bool>());
    }
    return out;
  }
  // One intake-like write of a big row, as any writer does it.
  bool write(int n) {
    return db->conn()
        ->execute("INSERT INTO preferences (key, value) VALUES (?1, ?2)",
                  {"k" + std::to_string(n), std::string(64 * 1024, 'x')})
        .has_value();
  }

  std::shared_ptr<platform::RecordingAppHandle> handle;
  std::chrono::steady_clock::time_point at{};
};

TEST_F(DiskAlertFromTheDatabase, AnyWritersFullDiskRaisesItAndFiveSecondsOfCommitsLowerIt) {
  ASSERT_TRUE(db->conn()->execute_batch("PRAGMA max_page_count = 1"));
  EXPECT_FALSE(write(1));
  EXPECT_EQ(announced(), std::vector<bool>{true}) << "raised at the first failed write";
  EXPECT_FALSE(write(2));

  ASSERT_TRUE(db->conn()->execute_batch("PRAGMA max_page_count = 1000000"));
  const struct {
    std::chrono::milliseconds when;
    bool active;
  } steps[] = {{0ms, true}, {1000ms, true}, {4900ms, true}, {5000ms, false}, {6000ms, false}};
  int n = 10;
  for (const auto& step : steps) {
    at = std::chrono::steady_clock::time_point{} + step.when;
    ASSERT_TRUE(write(++n));
    EXPECT_EQ(DISK_FULL_ACTIVE().load(), step.active) << step.when.count();
  }
  EXPECT_EQ(announced(), (std::vector<bool>{true, false})) << "no flicker";
}

}  // namespace
}  // namespace tovrel::modules::system
