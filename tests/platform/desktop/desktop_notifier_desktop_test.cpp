// Desktop notifications on a session bus: without a notification daemon the failure is logged
// by the task that tried, the caller never sees it; with one, the daemon gets the program's icon
// and a body it shows as written, whether or not it reads markup.
#include "platform/desktop/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::platform::desktop {
namespace {

using namespace std::chrono_literals;

// Passes when the log line turns up within 30 seconds; polling is needed because the call returns
// before the task has tried the bus. If TOVREL_DESKTOP_UNAVAILABLE is set, its value becomes the
// skip reason.
TEST(DesktopNotifier, WithoutADaemonTheFailureIsLoggedOffTheCallersThread) {
  if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
  test::LogCapture logs;
  show_desktop_notification("Upload concluído", "3 fotos enviadas");
  EXPECT_TRUE(test::eventually(
      [&] { return !logs->matching("notificação do sistema não mostrada").empty(); }, 30s));
}

// A notification daemon of the test's own: it owns the daemon's name on a connection of its own,
// answers the capabilities it is given and keeps what each Notify call carried.
class FakeDaemon {
 public:
  struct Received {
    std::string app_icon, summary, body;
  };

  // The context and loop exist before the thread starts, as run() uses both at once. The thread
  // starts in the body, not in the initializer list, because mutex_ and the fields after it are
  // declared later than thread_ and must be constructed before run() touches them.
  FakeDaemon() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeDaemon() {
    // The quit is queued as a source on the daemon's context, so it runs once the loop is running.
    // A direct g_main_loop_quit issued before g_main_loop_run would be lost, and the join below
    // would hang.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // run() uses the loop and the context until it returns, so the join comes before both unrefs.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Waits for either outcome, so a refused name or a missing bus ends the wait early instead of
  // using up the ten seconds. The result is true just when the name was gained.
  bool owns_name() {
    return test::eventually(
               [this] {
                 std::lock_guard lock(mutex_);
                 return owned_ || failed_;
               },
               std::chrono::seconds(10)) &&
           owned_;
  }
  void set_caps(std::vector<std::string> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
  }
  // Returns a copy made under the lock, so the test can inspect it while the daemon's thread
  // appends more.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // GDBus checks incoming arguments against this description before calling on_call, which is why
  // on_call unpacks them unchecked. The input types of Notify must stay in step with the format
  // string there: s, u, s, s, s, as, a{sv}, i.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "</interface></node>";

  // Runs on the daemon's thread, since the object is registered while context_ is that thread's
  // default. The data pointer is the FakeDaemon given at registration.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeDaemon*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder builder;
      // Naming the array type up front lets an empty caps_ still produce a valid empty string
      // array. g_variant_new consumes the builder, so it needs no clearing.
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& cap : self->caps_) g_variant_builder_add(&builder, "s", cap.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The & forms borrow pointers into args, so nothing is freed here; push_back then copies the
      // strings. Actions, hints and timeout are skipped with null pointers.
      g_variant_get(args, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                    nullptr, nullptr);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.push_back({icon, summary, body});
      }
      // The call is recorded before the reply goes out, so a sender that has its answer is already
      // counted in received(). Each notification gets id 1.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "fake", "tovrel tests", "1.0", "1.2"));
    } else {
      // A null value sends an empty reply, which fits CloseNotification, the one remaining method
      // in kXml, as it declares no output.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run() {
    // Must precede the connection, the registration and the name request: GDBus delivers their
    // callbacks to the context that is the thread's default when they are made.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection, not the shared one from g_bus_get_sync, makes the daemon a separate
    // peer on the bus and lets run() close it without touching the program's own connection.
    GDBusConnection* connection =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr);
    g_free(address);
    guint registration = 0;
    guint owner = 0;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    if (connection != nullptr && info != nullptr) {
      static const GDBusInterfaceVTable vtable{&FakeDaemon::on_call, nullptr, nullptr, {}};
      registration =
          g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      // The object is registered before the name is requested, so a client that sees the name
      // finds the object behind it. One of the two callbacks then settles owned_ or failed_, which
      // owns_name() waits for.
      owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<FakeDaemon*>(data);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<FakeDaemon*>(data);
            std::lock_guard lock(self->mutex_);
            self->failed_ = true;
          },
          this, nullptr);
    } else {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    // Entered after a failed setup too, because the destructor's quit is a source that needs a
    // running loop to be dispatched.
    g_main_loop_run(loop_);
    // Undone in reverse order of setup, with the flush sending what is still queued before the
    // connection closes.
    if (owner != 0) g_bus_unown_name(owner);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (connection != nullptr) {
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Dispatches what the teardown left pending, without blocking, while context_ is still this
    // thread's default.
    while (g_main_context_iteration(context_, FALSE) == TRUE) {
    }
    g_main_context_pop_thread_default(context_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  bool owned_ = false;
  bool failed_ = false;
  // Both vectors are shared between the test's thread and the daemon's, and are touched under
  // mutex_.
  std::vector<std::string> caps_;
  std::vector<Received> received_;
};

TEST(DesktopNotifier, ADaemonGetsTheIconAndABodyItShowsAsWritten) {
  if (const char* why = std::getenv("TOVREL_DESKTOP_UNAVAILABLE")) GTEST_SKIP() << why;
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.owns_name());
  // No image is written here; the test compares the path alone, which must arrive in absolute
  // form.
  const auto icon = test::fresh_dir("notifier-icon") / "tray.png";
  set_notification_icon(icon);

  struct Case {
    std::vector<std::string> caps;
    std::string body;
    std::string delivered;
  };
  const std::vector<Case> cases{
      {{"body", "body-markup"}, "<i>capa.jpg", "&lt;i&gt;capa.jpg"},
      {{"body", "body-markup"},
       "Fotos & vídeos de \"Ana\"",
       "Fotos &amp; vídeos de &quot;Ana&quot;"},
      {{"body", "body-markup"}, "3 fotos enviadas", "3 fotos enviadas"},
      // A daemon that shows bodies as plain text gets them raw.
      {{"body"}, "<i>capa.jpg", "<i>capa.jpg"},
      {{}, "Fotos & vídeos", "Fotos & vídeos"},
  };
  // One daemon serves all the cases, so its count grows: case i is done at i + 1 notifications.
  // The capabilities change between calls, so a notifier that kept the first answer would fail at
  // the fourth case, sending "&lt;i&gt;capa.jpg" where "<i>capa.jpg" is expected.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    daemon.set_caps(cases[i].caps);
    show_desktop_notification("Upload concluído", cases[i].body);
    ASSERT_TRUE(test::eventually([&] { return daemon.received().size() == i + 1; },
                                 std::chrono::seconds(30)))
        << cases[i].body;
    const auto got = daemon.received().back();
    EXPECT_EQ(got.body, cases[i].delivered) << cases[i].body;
    EXPECT_EQ(got.summary, "Upload concluído");
    EXPECT_EQ(got.app_icon, std::filesystem::absolute(icon).string());
  }
  // Waits for the notifier's tasks while the daemon is still alive to answer them, since it is
  // destroyed when the test ends.
  ASSERT_TRUE(test::spawned_tasks_done(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tovrel::platform::desktop
