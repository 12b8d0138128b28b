// The desktop opener's file-manager request against a FileManager1 stand-in on a bus of the
// test's own. Nothing is launched: the default handlers are never asked.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.hpp"
#include "support/private_bus.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

class FakeFileManager {
 public:
  // Records one ShowItems call as its URIs in order, followed by one "startup=" entry, so a single
  // list comparison checks both arguments.
  explicit FakeFileManager(const std::string& address)
      : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kXml,
                 [this](const char*, GVariant* params, GDBusMethodInvocation* invocation) {
                   GVariantIter* uris = nullptr;
                   const gchar* startup = nullptr;
                   // The array comes back as an iterator that has to be freed below. The startup
                   // text is only borrowed from params, so it is copied into calls_ before the
                   // invocation is answered and given up.
                   g_variant_get(params, "(as&s)", &uris, &startup);
                   std::lock_guard lock(mutex_);
                   const gchar* uri = nullptr;
                   while (g_variant_iter_loop(uris, "&s", &uri)) calls_.push_back(uri);
                   calls_.push_back(std::string("startup=") + startup);
                   g_variant_iter_free(uris);
                   // Answering comes after the recording, so a client that has its reply already
                   // finds the call in calls().
                   g_dbus_method_invocation_return_value(invocation, nullptr);
                 }) {}

  bool ready() const { return service_.ready(); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
      "</method></interface></node>";

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  // Declared last, so it is built after the mutex and the list its handler uses, and is destroyed
  // before them.
  test::BusService service_;
};

TEST(DesktopOpener, ShowsItemsThroughFileManagerOne) {
  test::PrivateBus daemon;
  if (daemon.address().empty()) GTEST_SKIP() << "no dbus-daemon (run scripts/install-deps)";
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", daemon.address());
  {
    // Nobody owns the name and the bus cannot start one: the request fails at once.
    const auto refused = show_in_file_manager("file:///home/a%20b.jpg");
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
  }
  // The name gets its owner only now, so the request refused above can succeed with the same URI.
  FakeFileManager manager(daemon.address());
  ASSERT_TRUE(manager.ready());
  const auto shown = show_in_file_manager("file:///home/a%20b.jpg");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // The escaped space arrives as it was given, not escaped again to %2520, and the startup id is
  // sent empty.
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"file:///home/a%20b.jpg", "startup="}));
}

TEST(DesktopOpener, NoSessionBusIsAnError) {
  // The process id keeps the abstract socket name apart from that of another run, and nothing
  // listens on it.
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS",
                          "unix:abstract=tovrel-test-no-bus-" + std::to_string(::getpid()));
  const auto refused = show_in_file_manager("file:///x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace tovrel::platform
