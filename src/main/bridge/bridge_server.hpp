#pragma once
// The loopback bridge: the interface in a browser on this machine, for tests and for machines
// without a display. It binds 127.0.0.1 only and serves the embedded interface under the same
// policy as the window; POST /__ipc runs a call {cmd, args} through the same dispatcher (the
// shell's plug-in calls through the plug-in table) and answers the envelope {ok, value} or
// {ok: false, error}; GET /__events streams every event of the shell as Server-Sent Events
// whose data is {event, payload}; POST /__dialog takes a page's answer to a dialog. A call
// carrying the page's id (X-Tovrel-Tab) has the dialogs it opens name that page.
//
// Every bridge route (/__ipc, /__events, /__dialog, /__test) needs the per-run secret as the
// X-Tovrel-Bridge header, never a cookie (browsers send cookies to every port of a host). The
// printed address's launch code works once and answers a page (never stored) that leaves the
// secret in the tab's session storage and replaces itself with "/", so no address the browser
// keeps holds it; the interface's static files are open (to GET and HEAD). Requests naming
// another host or coming from another origin are refused; no CORS is offered. A refused
// request's connection is closed after the reply, and no reply may be framed.
//
// Test mode adds /__test: scripted dialog answers, injected events and dropped paths, held
// commands (POST /__test/hold {cmd}: its calls wait before they run until POST /__test/release
// {cmd}), and what the opener was asked to open.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/asset_server.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/bridge/dialog_broker.hpp"
#include "main/shell/ipc_call.hpp"
#include "platform/app_handle.hpp"
#include "platform/local_filesystem.hpp"
#include "runtime/clock.hpp"

namespace httplib {
class Server;
}

namespace tovrel::main::bridge {

class GatedServer;

inline constexpr std::string_view kSecretHeader = "X-Tovrel-Bridge";
// The page's own id on its calls: a dialog a call opens goes to that page alone. Letters,
// digits and '-', at most 64.
inline constexpr std::string_view kTabHeader = "X-Tovrel-Tab";
inline constexpr std::string_view kLaunchParam = "launch";

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool test_mode = false;
  std::size_t max_body_bytes = shell::kMaxCallBytes;
  // An event stream with nothing to send writes a comment this often, so a vanished client is
  // noticed and its stream ends.
  std::chrono::milliseconds event_ping{15000};
  // A kept-alive connection that starts no next request by then is closed.
  std::chrono::seconds keep_alive{5};
  // Requests answered at once; more wait, without a thread of their own, for a free place.
  std::size_t max_connections = 64;
  // A connection that has not sent a whole request head by then (from accept, or from the end
  // of its previous reply) is closed.
  std::chrono::milliseconds head_timeout{10000};
  // Empty: the steady clock.
  runtime::MonotonicClock clock;
  // Empty: drawn at random.
  std::string secret;
  std::string launch_code;
};

struct BridgeDeps {
  const context::AssetServer* assets = nullptr;
  const interface::ipc::Dispatcher* commands = nullptr;
  const interface::ipc::Dispatcher* plugins = nullptr;
  std::shared_ptr<DialogBroker> dialogs;
  // Where /__test injects events (the shell: they reach the streams like any other).
  std::shared_ptr<platform::AppHandle> app;
  // Test mode: what the opener recorded, as JSON for GET /__test/opened.
  std::function<nlohmann::ordered_json()> opened;
};

class BridgeServer {
 public:
  BridgeServer(BridgeDeps deps, BridgeOptions options = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:port (0: a free one), checks the bound address and serves on a thread of
  // its own. The error says what failed.
  std::expected<void, std::string> start(std::uint16_t port);
  // Ends every stream and waiting call, closes the connections and waits for their threads.
  void stop();

  std::uint16_t port() const { return port_; }
  std::string origin() const;      // http://127.0.0.1:PORT
  std::string launch_url() const;  // origin + "/?launch=<code>"
  const std::string& secret() const { return secret_; }

  // Sends the event to every open stream.
  void publish(const std::string& event, const nlohmann::ordered_json& payload);

  // Requests being answered (each on a thread), and connections without one: reading a head,
  // waiting for a place, or idle between requests. For the tests: defined in
  // tests/support/main, never in the program.
  std::size_t open_connections() const;
  std::size_t waiting_connections() const;
  std::size_t open_streams() const;

  struct Impl;

 private:
  // The server the connections are served on, which stop() and the tests' support reach.
  GatedServer& gate() const;
  std::unique_ptr<Impl> impl_;
  std::string secret_;
  std::uint16_t port_ = 0;
};

// The port of the data folder's bridge, kept in "bridge-port.txt"; none when absent or
// unreadable.
std::optional<std::uint16_t> read_bridge_port(
    const std::filesystem::path& data_dir,
    const platform::FileSystem& fs = platform::real_filesystem());
std::expected<void, std::string> write_bridge_port(
    const std::filesystem::path& data_dir, std::uint16_t port,
    const platform::FileSystem& fs = platform::real_filesystem());

// Starts the bridge on `requested` when given (failing when it cannot), else on the port kept
// in the data folder, else (or when that one is taken) on a free port, which is then kept.
// `taken` receives the kept port when another program held it.
std::expected<void, std::string> start_on_stable_port(
    BridgeServer& server, const std::filesystem::path& data_dir,
    std::optional<std::uint16_t> requested, std::optional<std::uint16_t>* taken = nullptr);

}  // namespace tovrel::main::bridge
