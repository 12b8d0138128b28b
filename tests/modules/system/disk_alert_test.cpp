/*
 * Drives the disk-full flag through raise_if_disk_full and clear_disk_full and checks what reaches
 * the app handle and the log. A capturing telemetry layer and a recording handle take the output,
 * and a settable clock lets the five seconds of success pass without sleeping. The flag, the clock
 * and the layer are process-wide, so the fixture resets them around each test. The handle slot
 * stays filled once set, which is why tests that count events clear the shared recorder
 * themselves.
 */
#include "modules/system/disk_alert.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/modules/system_slots.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::system {
namespace {

// The handle slot is set once per process: the first test sees it empty, later ones share one
// recording handle.
std::shared_ptr<platform::RecordingAppHandle> recording() {
  // The initializer runs on the first call only. Later calls return the same recorder with earlier
  // events still in it.
  static auto handle = [] {
    auto h = std::make_shared<platform::RecordingAppHandle>();
    APP_HANDLE().set(h);
    return h;
  }();
  return handle;
}

class DiskAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets every level through, because one test looks for a Debug record.
    telemetry::set_filter([](telemetry::Level, std::string_view) { return true; });
    id_ = telemetry::add_layer(capture_);
    DISK_FULL_ACTIVE().store(false);
  }
  void TearDown() override {
    // A test clock may refer to a local of the test body. Dropping it here covers the case where a
    // failed ASSERT left the test before its own reset.
    set_disk_alert_clock({});
    telemetry::remove_layer(id_);
    telemetry::set_filter(nullptr);
    DISK_FULL_ACTIVE().store(false);
  }

  std::shared_ptr<telemetry::CaptureLayer> capture_ = std::make_shared<telemetry::CaptureLayer>();
  std::uint64_t id_ = 0;
};

TEST_F(DiskAlert, BeforeTheHandleTheChangeIsOnlyLogged) {
  if (APP_HANDLE().is_set()) GTEST_SKIP() << "handle already stored by an earlier test";
  raise_if_disk_full("database or disk is full");
  // The flag goes up even though nobody can be told; the lost event leaves one Debug record
  // behind.
  EXPECT_TRUE(DISK_FULL_ACTIVE().load());
  const auto lost = capture_->matching(
      "[DiskAlert] app handle não inicializado, evento system:disk_full perdido");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, telemetry::Level::Debug);
  EXPECT_EQ(lost[0].target, "app::modules::system::disk_alert");
  EXPECT_EQ(telemetry::value_text(lost[0].find("active")->value), "true");
}

TEST_F(DiskAlert, AnnouncesEachChangeOnceAndFallsAfterFiveSecondsOfSuccess) {
  auto handle = recording();
  handle->clear();
  auto at = std::chrono::steady_clock::time_point{};
  // The clock reads the local by reference, so assigning to it moves the alert's time.
  set_disk_alert_clock([&] { return at; });
  struct Step {
    std::chrono::milliseconds when;
    std::optional<std::string> failure;  // none = success
    // The value the event must carry; none when the step must stay silent.
    std::optional<bool> announced;
  };
  using std::chrono::milliseconds;
  // The streak begun at 30 would have lowered the alert at 5030, but the failure at 4500 discards
  // it. The success at 5100 starts a new one, which reaches 5000 ms exactly at 10100. A further
  // disk-full error while the flag is up announces nothing.
  const std::vector<Step> steps = {
      {milliseconds(0), "database or disk is full", true},
      {milliseconds(10), "Erro ao salvar log: database or disk is full", std::nullopt},
      {milliseconds(20), "database is locked", std::nullopt},  // neither raises nor clears
      {milliseconds(30), std::nullopt, std::nullopt},          // a success starts the streak
      {milliseconds(4000), std::nullopt, std::nullopt},
      {milliseconds(4500), "database or disk is full", std::nullopt},  // the streak starts over
      {milliseconds(5100), std::nullopt, std::nullopt},
      {milliseconds(10099), std::nullopt, std::nullopt},  // 4999 ms of success: still up
      {milliseconds(10100), std::nullopt, false},
      {milliseconds(10200), std::nullopt, std::nullopt},
      {milliseconds(10300), "database is locked", std::nullopt},
  };
  // A running total, so an unexpected event fails the very step that caused it.
  std::size_t expected_events = 0;
  for (const auto& [when, failure, announced] : steps) {
    at = std::chrono::steady_clock::time_point{} + when;
    if (failure) {
      raise_if_disk_full(*failure);
    } else {
      clear_disk_full();
    }
    if (announced) {
      ++expected_events;
      EXPECT_EQ(DISK_FULL_ACTIVE().load(), *announced);
    }
    auto events = handle->events();
    ASSERT_EQ(events.size(), expected_events) << failure.value_or("success");
    if (announced) {
      EXPECT_EQ(events.back().event, "system:disk_full");
      EXPECT_EQ(events.back().payload, (nlohmann::ordered_json{{"active", *announced}}));
    }
  }
  EXPECT_EQ(capture_->matching("[DiskAlert] estado atualizado: active=true").size(), 1u);
  EXPECT_EQ(capture_->matching("[DiskAlert] estado atualizado: active=false").size(), 1u);
  set_disk_alert_clock({});
}

TEST_F(DiskAlert, ConcurrentRaisersAnnounceOnce) {
  auto handle = recording();
  handle->clear();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { raise_if_disk_full("database or disk is full"); });
  }
  // Destroying the jthreads joins them, so all eight raises have finished before the events are
  // counted.
  threads.clear();
  EXPECT_EQ(handle->events().size(), 1u);
}

TEST_F(DiskAlert, FailedEmissionIsLoggedAndFlagKept) {
  auto handle = recording();
  handle->set_emit_failure("webview gone");
  raise_if_disk_full("database or disk is full");
  // Later tests share this handle, so the failure is lifted before any ASSERT can leave the test
  // early.
  handle->set_emit_failure(std::nullopt);
  EXPECT_TRUE(DISK_FULL_ACTIVE().load());
  const auto failed = capture_->matching("[DiskAlert] falha ao emitir system:disk_full");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Warn);
  EXPECT_EQ(telemetry::value_text(failed[0].find("error")->value), "webview gone");
  // The record of a successful update is left out when the emission fails, though the flag itself
  // has changed.
  EXPECT_TRUE(capture_->matching("[DiskAlert] estado atualizado").empty());
}

}  // namespace
}  // namespace tovrel::modules::system
