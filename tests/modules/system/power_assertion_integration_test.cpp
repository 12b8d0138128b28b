/*
 * Takes and gives back the upload power assertion through the logind inhibitor while the system
 * bus address leads nowhere. The failure may cost one warning with a non-empty error, and the
 * release that follows must find nothing to do.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "modules/system/power_assertion.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "support/log_capture.hpp"
#include "support/platform/slots.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::modules::system {
namespace {

// Where no system bus answers (CI, containers) the busy period goes on without an inhibition.
TEST(PowerAssertionWithoutABus, AcquireWarnsAndReleaseStaysQuiet) {
  // The process id makes the socket name one that nobody is expected to listen on, so the result
  // does not depend on the machine's own bus.
  test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                             fmt::format("unix:abstract=tovrel-test-no-bus-{}", ::getpid()));
  const auto previous = platform::set_sleep_inhibitor(platform::make_logind_inhibitor());
  test::LogCapture logs;
  acquire_upload_power_assertion();
  const auto failed =
      logs->matching("[Power] não foi possível criar asserção de energia para uploads ativos");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, telemetry::Level::Warn);
  EXPECT_FALSE(telemetry::value_text(failed[0].find("error")->value).empty());

  logs->clear();
  release_upload_power_assertion();
  EXPECT_TRUE(logs->events().empty());
  platform::set_sleep_inhibitor(previous);
}

}  // namespace
}  // namespace tovrel::modules::system
