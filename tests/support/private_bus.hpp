/*
 * Gives D-Bus tests a bus and a service without touching the user's session bus. PrivateBus starts
 * the daemon as a child process and reads back the address it prints; a BusService given that
 * address connects from its own thread, registers its object and requests its name while the
 * constructor waits for the outcome. Calls then reach the handler through the GLib loop on that
 * thread.
 */
#pragma once
// A message bus of the test's own (dbus-daemon on an abstract socket), and a stand-in service
// that owns a well-known name on it and answers calls on its own thread.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tovrel::test {

class PrivateBus {
 public:
  PrivateBus() {
    // Process id plus counter keeps names apart between test processes and between buses in one
    // process: the first bus of process 4242 ends in 4242-1.
    const std::string listen =
        fmt::format("--address=unix:abstract=tovrel-test-bus-{}-{}", ::getpid(), ++count_);
    std::vector<std::string> args = {"dbus-daemon", "--session",    "--nofork",
                                     "--nopidfile", listen.c_str(), "--print-address=1"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn call
    // has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = -1;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the destructor's waitpid to collect.
    if (!g_spawn_async_with_pipes(
            nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid_, nullptr, &out, nullptr, nullptr)) {
      return;
    }
    started_ = true;
    // Reading up to the newline blocks until the daemon has printed its address, so the
    // constructor doesn't return with a half-read one.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out);
  }
  ~PrivateBus() {
    // Without a child pid_ is still 0, and kill with 0 would signal the test's whole process
    // group.
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    g_spawn_close_pid(pid_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon could not be started.
  const std::string& address() const { return address_; }

 private:
  static inline int count_ = 0;
  GPid pid_{};
  bool started_ = false;
  std::string address_;
};

// Owns `name` on the bus at `address` and serves the first interface of `xml` at `path`; every
// call goes to `on_call` on the service's own thread, which must answer the invocation.
class BusService {
 public:
  using Handler =
      std::function<void(const char* method, GVariant* params, GDBusMethodInvocation* invocation)>;

  BusService(std::string address, std::string name, std::string path, std::string xml,
             Handler on_call)
      : address_(std::move(address)),
        name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        on_call_(std::move(on_call)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    auto ready = ready_.get_future();
    thread_ = std::thread([this] { run(); });
    // Waits until run() reports, so ready() is settled once construction ends.
    ready_ok_ = ready.get();
  }
  ~BusService() {
    g_main_loop_quit(loop_);
    thread_.join();
    // Released only after the join, since run() uses the loop and context to its end.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the name is owned and the object registered.
  bool ready() const { return ready_ok_; }

 private:
  void run() {
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // must come first for dispatch to run here.
    g_main_context_push_thread_default(context_);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    guint registration = 0;
    bool owned = false;
    if (connection != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&BusService::dispatch, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that sees the name finds the object
      // in place.
      registration = g_dbus_connection_register_object(
          connection, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        // Flag 4 asks the bus not to queue the request, and reply 1 means primary owner; a name
        // already held elsewhere therefore leaves owned false.
        owned = answer == 1;
        g_variant_unref(reply);
      }
    }
    // Set on failure as well, or the constructor would wait forever.
    ready_.set_value(registration != 0 && owned);
    g_main_loop_run(loop_);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context_);
  }

  static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer data) {
    // The `this` given at registration comes back as data. A slow handler holds up later calls, as
    // they share this one thread.
    static_cast<BusService*>(data)->on_call_(method, params, invocation);
  }

  std::string address_, name_, path_, xml_;
  Handler on_call_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::promise<bool> ready_;
  bool ready_ok_ = false;
  std::thread thread_;
};

}  // namespace tovrel::test
