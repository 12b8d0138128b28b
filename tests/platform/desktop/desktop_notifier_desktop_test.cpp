// A desktop notification on a session bus without a notification daemon: the failure is
// logged by the task that tried, the caller never sees it.
#include "platform/desktop/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tovrel::platform::desktop {
namespace {

using namespace std::chrono_literals;

TEST(DesktopNotifier, WithoutADaemonTheFailureIsLoggedOffTheCallersThread) {
  if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
  test::LogCapture logs;
  show_desktop_notification("Upload concluído", "3 fotos enviadas");
  EXPECT_TRUE(test::eventually(
      [&] { return !logs->matching("notificação do sistema não mostrada").empty(); }, 30s));
}

}  // namespace
}  // namespace tovrel::platform::desktop
