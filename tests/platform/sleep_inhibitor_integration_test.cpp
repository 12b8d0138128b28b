#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/sleep_inhibitor.hpp"
#include "support/eventually.hpp"

namespace tovrel::platform {
namespace {

// A connection of the test's own to the system bus, or none.
struct SystemBus {
  GDBusConnection* connection = nullptr;
  SystemBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return;
    connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  ~SystemBus() {
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // None when the call itself failed.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* args, const char* reply_type) const {
    return g_dbus_connection_call_sync(connection, name, path, interface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  std::optional<bool> has_owner(const char* name) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name), "(b)");
    if (reply == nullptr) return std::nullopt;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // Whether logind lists an inhibitor of `who` covering exactly `what`.
  bool lists_inhibitor(const std::string& what, const std::string& who) const {
    GVariant* reply =
        call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
             "ListInhibitors", nullptr, "(a(ssssuu))");
    if (reply == nullptr) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *w = nullptr, *h = nullptr, *y = nullptr, *m = nullptr;
    guint32 uid = 0, pid = 0;
    bool found = false;
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &w, &h, &y, &m, &uid, &pid)) {
      if (what == w && who == h) found = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }
};

TEST(LogindInhibitor, HoldsAnInhibitionUntilReleased) {
  SystemBus bus;
  if (bus.connection == nullptr) GTEST_SKIP() << "no system D-Bus";
  const auto logind = bus.has_owner("org.freedesktop.login1");
  if (!logind) GTEST_SKIP() << "no system D-Bus";
  if (!*logind) GTEST_SKIP() << "no logind on the system bus";

  auto inhibitor = make_logind_inhibitor();
  auto descriptor = inhibitor->acquire("sleep:idle", "Tovrel Uploader",
                                       "Tovrel Uploader uploads ativos", "block");
  ASSERT_TRUE(descriptor.has_value()) << descriptor.error();
  EXPECT_GE(*descriptor, 0);
  EXPECT_TRUE(bus.lists_inhibitor("sleep:idle", "Tovrel Uploader"));

  ASSERT_TRUE(inhibitor->release(*descriptor).has_value());
  EXPECT_TRUE(
      test::eventually([&] { return !bus.lists_inhibitor("sleep:idle", "Tovrel Uploader"); },
                       std::chrono::milliseconds(2000)));
}

TEST(LogindInhibitor, RefusesTextsTheBusCannotCarry) {
  auto inhibitor = make_logind_inhibitor();
  const auto refused =
      inhibitor->acquire("sleep:idle", std::string("Tovrel\0Uploader", 15), "why", "block");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("texto inválido para D-Bus"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::platform
