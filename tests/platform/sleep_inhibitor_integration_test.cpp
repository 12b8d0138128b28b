#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sleep_inhibitor.hpp"
#include "support/eventually.hpp"
#include "support/private_bus.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform {
namespace {

// A connection of the test's own to the system bus, or none.
struct SystemBus {
  GDBusConnection* connection = nullptr;
  // Leaves connection null when there is no address or the connection fails, so callers have to
  // check it before they use call().
  SystemBus() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (address == nullptr) return;
    // The message bus flag makes GIO send the Hello that a bus expects before it passes on any
    // other call.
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
  // A copy would close and unref the same connection a second time.
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  // None when the call itself failed.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* args, const char* reply_type) const {
    // Takes over args when they are floating, as a fresh g_variant_new result is. A reply of
    // another type than reply_type counts as a failure too, and the caller has to unref a reply it
    // gets. The wait ends after 5000 ms.
    return g_dbus_connection_call_sync(connection, name, path, interface, method, args,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }

  std::optional<bool> has_owner(const char* name) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // None means the bus gave no answer, while false means it answered that nobody owns the name;
    // the test skips with a different reason for each.
    if (reply == nullptr) return std::nullopt;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  // Whether logind lists our inhibitor, with exactly the texts it was taken with.
  bool lists_ours() const {
    GVariant* reply =
        call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
             "ListInhibitors", nullptr, "(a(ssssuu))");
    if (reply == nullptr) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *w = nullptr, *h = nullptr, *y = nullptr, *m = nullptr;
    guint32 uid = 0, pid = 0;
    bool found = false;
    // The four texts are borrowed from the reply, so they are compared before it is released. The
    // uid and pid are read only because the tuple holds them.
    while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &w, &h, &y, &m, &uid, &pid)) {
      // A real logind also lists inhibitors of other programs, so all four texts have to match
      // before one counts as ours.
      if (std::string_view(w) == "sleep:idle" && std::string_view(h) == "Tovrel Uploader" &&
          std::string_view(y) == "Tovrel Uploader uploads ativos" &&
          std::string_view(m) == "block") {
        found = true;
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
  }
};

// Takes and gives back one inhibition through `bus`, as logind reports it.
void holds_an_inhibition_until_released(const SystemBus& bus) {
  // The bus address has to be in the environment by now, so a caller with a bus of its own sets it
  // first.
  auto inhibitor = make_logind_inhibitor();
  auto descriptor = inhibitor->acquire("sleep:idle", "Tovrel Uploader",
                                       "Tovrel Uploader uploads ativos", "block");
  ASSERT_TRUE(descriptor.has_value()) << descriptor.error();
  // Zero is a valid descriptor, so only negative values are wrong.
  EXPECT_GE(*descriptor, 0);
  EXPECT_TRUE(bus.lists_ours());

  ASSERT_TRUE(inhibitor->release(*descriptor).has_value());
  // Releasing closes our descriptor, and logind learns of it from the hang-up in its own time, so
  // the list is asked again for up to two seconds.
  EXPECT_TRUE(test::eventually([&] { return !bus.lists_ours(); }, std::chrono::milliseconds(2000)));
}

TEST(LogindInhibitor, HoldsAnInhibitionUntilReleased) {
  SystemBus bus;
  if (bus.connection == nullptr) GTEST_SKIP() << "no system D-Bus";
  const auto logind = bus.has_owner("org.freedesktop.login1");
  if (!logind) GTEST_SKIP() << "no system D-Bus";
  if (!*logind) GTEST_SKIP() << "no logind on the system bus";
  holds_an_inhibition_until_released(bus);
}

// Owns org.freedesktop.login1 on a bus and answers Inhibit and ListInhibitors as logind does:
// the caller gets the writing end of a pipe, and the inhibition lasts until every copy of it is
// closed.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address)
      : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", kXml,
                 [this](const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
                   on_call(method, params, invocation);
                 }) {}
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool ready() const { return service_.ready(); }

 private:
  struct Inhibitor {
    std::string what, who, why, mode;
    int watch = -1;  // the reading end; it hangs up once the caller's copies are closed
  };
  struct Inhibitors : std::vector<Inhibitor> {
    Inhibitors() = default;
    Inhibitors(const Inhibitors&) = delete;
    Inhibitors& operator=(const Inhibitors&) = delete;
    ~Inhibitors() {
      for (const auto& i : *this) ::close(i.watch);
    }
  };

  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='h' direction='out'/></method>"
      "<method name='ListInhibitors'><arg type='a(ssssuu)' direction='out'/></method>"
      "</interface></node>";

  // Runs on the service's thread only.
  void on_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    // Any other method is answered as ListInhibitors, since kXml declares just these two.
    if (std::string_view(method) == "Inhibit") {
      const gchar *w = nullptr, *h = nullptr, *y = nullptr, *m = nullptr;
      g_variant_get(params, "(&s&s&s&s)", &w, &h, &y, &m);
      int ends[2];
      // An error reply lets the caller fail at once instead of waiting for an answer that never
      // comes.
      if (::pipe(ends) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "pipe");
        return;
      }
      // Copies the borrowed texts into strings while params is still alive, and keeps the reading
      // end to watch.
      inhibitors_.push_back({w, h, y, m, ends[0]});
      GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the descriptor
      // The 0 is the index of the descriptor in fds, not a descriptor number.
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              fds);
      g_object_unref(fds);
      return;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(ssssuu)"));
    for (const auto& i : inhibitors_) {
      pollfd p{i.watch, POLLIN, 0};
      // A timeout of 0 asks for the present state without waiting. POLLHUP is reported though only
      // POLLIN was asked for, once no writing end is open. The entry is passed over but stays in
      // the vector, so its reading end is closed only with the list.
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) continue;
      // The zeros fill the uid and pid, which lists_ours() doesn't compare.
      g_variant_builder_add(&list, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                            i.mode.c_str(), 0u, 0u);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssuu))", &list));
  }

  Inhibitors inhibitors_;  // declared before the service, which stops first
  test::BusService service_;
};

TEST(LogindInhibitor, TalksToLogindAsItSpeaks) {
  test::PrivateBus daemon;
  if (daemon.address().empty()) GTEST_SKIP() << "no dbus-daemon (run scripts/install-deps)";
  // Has to come before SystemBus and the inhibitor are made, as this variable is what leads them
  // to the private bus instead of the machine's.
  test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
  FakeLogind logind(daemon.address());
  ASSERT_TRUE(logind.ready());
  SystemBus bus;
  ASSERT_NE(bus.connection, nullptr);
  holds_an_inhibition_until_released(bus);
}

TEST(LogindInhibitor, FailsWithoutLogindOrWithoutABus) {
  test::PrivateBus daemon;
  if (daemon.address().empty()) GTEST_SKIP() << "no dbus-daemon (run scripts/install-deps)";
  const std::string no_bus = fmt::format("unix:abstract=tovrel-test-no-bus-{}", ::getpid());
  // The first address is a live bus on which nobody owns logind's name; the second has no bus
  // behind it. Both have to end in an error with a text, not in a descriptor.
  for (const auto& address : {daemon.address(), no_bus}) {
    test::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", address);
    const auto refused = make_logind_inhibitor()->acquire(
        "sleep:idle", "Tovrel Uploader", "Tovrel Uploader uploads ativos", "block");
    ASSERT_FALSE(refused.has_value()) << address;
    EXPECT_FALSE(refused.error().empty());
  }
}

TEST(LogindInhibitor, RefusesTextsTheBusCannotCarry) {
  auto inhibitor = make_logind_inhibitor();
  const auto refused =
      inhibitor->acquire("sleep:idle", std::string("Tovrel\0Uploader", 15), "why", "block");
  ASSERT_FALSE(refused.has_value());
  // Searches for the phrase, so the message may say more around it.
  EXPECT_NE(refused.error().find("texto inválido para D-Bus"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::platform
