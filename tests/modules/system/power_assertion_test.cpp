/*
 * Exercises the acquire and release of the upload power assertion against a recording inhibitor,
 * checking both the calls it receives and the log. The held inhibition survives between calls and
 * between tests, so the fixture releases it before and after each one. Repeating either call
 * changes nothing, and a failure on either side must leave the store empty so that the next busy
 * period can start afresh.
 */
#include "modules/system/power_assertion.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/sleep_inhibitor.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_sleep_inhibitor.hpp"
#include "support/platform/slots.hpp"

namespace tovrel::modules::system {
namespace {

using Level = telemetry::Level;

class PowerAssertion : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::set_sleep_inhibitor(fake_);
    release_upload_power_assertion();  // whatever an earlier test left held
    // The release above may log, so the capture is emptied after it and not before.
    logs_->clear();
  }
  void TearDown() override {
    // Released while the fake is still installed, so nothing taken from it stays held once the
    // previous inhibitor is back.
    release_upload_power_assertion();
    platform::set_sleep_inhibitor(previous_);
  }

  std::shared_ptr<platform::RecordingSleepInhibitor> fake_ =
      std::make_shared<platform::RecordingSleepInhibitor>();
  std::shared_ptr<platform::SleepInhibitor> previous_;
  test::LogCapture logs_;
};

TEST_F(PowerAssertion, TwoBusyTransitionsHoldOneInhibition) {
  acquire_upload_power_assertion();
  // The second call finds an inhibition already held and does not reach the inhibitor.
  acquire_upload_power_assertion();

  const auto calls = fake_->acquired();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "idle");  // never "sleep": a suspend the user asks for goes ahead
  EXPECT_EQ(calls[0].who, "Tovrel Uploader");
  EXPECT_EQ(calls[0].why, "Tovrel Uploader uploads ativos");
  EXPECT_EQ(calls[0].mode, "block");
  ASSERT_EQ(fake_->held().size(), 1u);
  // The same number must appear in the log as assertion_id and later in the list of released
  // descriptors.
  const int descriptor = fake_->held()[0];

  const auto taken =
      logs_->matching("[Power] macOS não vai entrar em repouso enquanto houver uploads ativos");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].level, Level::Info);
  EXPECT_EQ(telemetry::value_text(taken[0].find("assertion_id")->value),
            std::to_string(descriptor));

  release_upload_power_assertion();
  // Nothing is held by now, so the second release adds neither a call nor a log record.
  release_upload_power_assertion();
  EXPECT_EQ(fake_->released(), std::vector<int>{descriptor});
  EXPECT_TRUE(fake_->held().empty());
  const auto given = logs_->matching("[Power] asserção de energia liberada após uploads");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].level, Level::Debug);
}

TEST_F(PowerAssertion, FailedAcquireIsLoggedAndLeavesNothingToRelease) {
  fake_->fail_acquire("Could not connect: No such file or directory");
  acquire_upload_power_assertion();

  const auto failed =
      logs_->matching("[Power] não foi possível criar asserção de energia para uploads ativos");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Warn);
  EXPECT_EQ(telemetry::value_text(failed[0].find("error")->value),
            "Could not connect: No such file or directory");

  logs_->clear();
  // A failed acquire stores nothing, so the release neither calls the inhibitor nor logs.
  release_upload_power_assertion();
  EXPECT_TRUE(fake_->released().empty());
  EXPECT_TRUE(logs_->events().empty());

  // The next busy period tries again.
  fake_->fail_acquire(std::nullopt);
  acquire_upload_power_assertion();
  // The fake also counts the failed attempt: two attempts, one inhibition held.
  EXPECT_EQ(fake_->acquired().size(), 2u);
  EXPECT_EQ(fake_->held().size(), 1u);
}

TEST_F(PowerAssertion, FailedReleaseStillEmptiesTheStore) {
  acquire_upload_power_assertion();
  const int first = fake_->held().at(0);
  fake_->fail_release("Input/output error (os error 5)");
  release_upload_power_assertion();

  const auto failed = logs_->matching("[Power] erro ao liberar asserção de energia");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Warn);
  EXPECT_EQ(telemetry::value_text(failed[0].find("assertion_id")->value), std::to_string(first));
  EXPECT_EQ(telemetry::value_text(failed[0].find("result")->value),
            "Input/output error (os error 5)");
  // The success record must not follow a release that failed.
  EXPECT_TRUE(logs_->matching("liberada após uploads").empty());

  fake_->fail_release(std::nullopt);
  // This would do nothing if the failed release had kept the old descriptor stored; the second
  // recorded attempt shows that the store was emptied.
  acquire_upload_power_assertion();
  ASSERT_EQ(fake_->acquired().size(), 2u);
  ASSERT_EQ(fake_->held().size(), 1u);
  // A different number shows a new inhibition and not the old one kept on.
  EXPECT_NE(fake_->held()[0], first);
}

}  // namespace
}  // namespace tovrel::modules::system
