// The loopback bridge over real HTTP on 127.0.0.1: the secret on every request, the call
// envelopes of the real dispatcher, assets under the served policy, event streams, dialogs,
// and what bad or heavy traffic does to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "context/app_config.hpp"
#include "context/asset_server.hpp"
#include "interface/ipc/dispatcher.hpp"
#include "main/bridge/bridge_server.hpp"
#include "main/shell/plugins.hpp"
#include "support/eventually.hpp"
#include "support/fixture_assets.hpp"
#include "support/log_capture.hpp"
#include "support/other_user.hpp"
#include "support/running_shell.hpp"
#include "support/sanitizer.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main::bridge {
namespace {

namespace ipc = interface::ipc;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kLaunch = "launch-code-1";
// How the bridge's refusal ends.
constexpr const char* kRefusedTail = "(o link vale uma só vez).";

// A gate the held command waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

ipc::CommandTable test_commands(Gate& gate, std::atomic<int>& started) {
  ipc::CommandTable table;
  table.add("echo_sync", ipc::RunMode::Sync, {"text"}, [](std::string text) { return text; });
  table.add("echo_async", ipc::RunMode::Async, {"text"}, [](std::string text) { return text; });
  table.add("text_error", ipc::RunMode::Async, []() -> std::expected<int, std::string> {
    return std::unexpected("Token não encontrado");
  });
  table.add("app_error", ipc::RunMode::Async, []() -> std::expected<int, shared::AppError> {
    return std::unexpected(shared::AppError::database("disk I/O error"));
  });
  table.add("held", ipc::RunMode::Async, [&gate] {
    gate.pass();
    return std::string("released");
  });
  table.add("pick", ipc::RunMode::Async, [](const ipc::CallContext& ctx) {
    const auto pick = ctx.app()->pick_folder("Escolha a pasta");
    if (pick.outcome == platform::FolderPick::Outcome::Picked) return pick.path.string();
    return std::string(pick.outcome == platform::FolderPick::Outcome::Cancelled ? "cancelled"
                                                                                : "lost");
  });
  table.add_raw("never", ipc::RunMode::Async, {}, [&started](ipc::Invocation& inv) {
    inv.handler_started();
    ++started;
    inv.reply.forget();
  });
  return table;
}

// A plain TCP connection to the bridge, for what a browser would never send; -1 on failure.
int raw_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that sends `bytes` and then nothing; -1 on failure.
int sent_connection(std::uint16_t port, std::string_view bytes) {
  const int fd = raw_connection(port);
  if (fd >= 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the bridge has sent on a connection so far, and whether it has closed it.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received received(int fd) {
  Received out;
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return out;
  }
}

// All the bridge sends on a connection until it closes it (empty if it never does in time).
std::string until_closed(int fd,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  std::string bytes;
  const bool closed = test::eventually(
      [&] {
        auto more = received(fd);
        bytes += more.bytes;
        return more.closed;
      },
      limit);
  return closed ? bytes : std::string();
}

// Replies in what a connection received.
std::size_t reply_count(std::string_view bytes) {
  std::size_t count = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string_view::npos;
       at = bytes.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

// A whole call with the secret, as a browser's fetch sends it.
std::string call_request(std::uint16_t port, std::string_view cmd, std::string_view text,
                         std::string_view extra_headers = "") {
  const auto body = json{{"cmd", cmd}, {"args", {{"text", text}}}}.dump();
  return fmt::format(
      "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\nContent-Type: application/json\r\n"
      "{}Content-Length: {}\r\n\r\n{}",
      port, kSecret, extra_headers, body.size(), body);
}

// Sends all of `bytes`, as far as the bridge takes them; false once it stopped reading.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The time the bridge's accept loop reads: it moves only when the test moves it.
struct ManualClock {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> elapsed_ms{0};
  void advance(std::chrono::milliseconds by) { elapsed_ms += by.count(); }
  runtime::MonotonicClock reader() {
    return [this] { return start + std::chrono::milliseconds(elapsed_ms.load()); };
  }
};

// What the tests run the bridge with unless they set other values: a short ping and idle
// time. A test's own values always hold, also where one equals the bridge's default.
BridgeOptions test_options() {
  BridgeOptions options;
  options.event_ping = std::chrono::milliseconds(20);
  options.keep_alive = std::chrono::seconds(1);
  return options;
}

BridgeOptions on_clock(ManualClock& clock, BridgeOptions options = test_options()) {
  options.clock = clock.reader();
  return options;
}

std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// The threads of this process that answer the bridge's requests, by the name they carry.
std::set<std::string> answering_threads() {
  std::set<std::string> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "bridge-answer") {
      ids.insert(task.path().filename().string());
    }
  }
  return ids;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

struct Opened {
  std::vector<std::string> paths;
};

// A bridge over the fixture interface and a small command table, its shell on a real loop.
class Bridge {
 public:
  explicit Bridge(DialogBroker::Mode mode = DialogBroker::Mode::Scripted,
                  BridgeOptions options = test_options())
      : running(shell_options()),
        assets(context::embedded_fixture().assets, context::app_config(),
               [] { return std::string("http://localhost:8123/api"); }),
        commands(test_commands(gate, never_started), running.shell,
                 {.spawn = {}, .on_handler_start = [this](std::string_view c) { note_start(c); }}) {
    dialogs = std::make_shared<DialogBroker>(mode, [this](const DialogRequest& r) {
      if (server) server->publish("shell:dialog", r.to_json());
    });
    picker_dialogs = dialogs;
    plugins = std::make_unique<ipc::Dispatcher>(
        shell::build_plugin_table(
            {dialogs,
             [this](std::string_view path) -> std::expected<void, std::string> {
               std::lock_guard lock(mutex);
               opened.push_back(std::string(path));
               return {};
             }}),
        running.shell);
    options.secret = kSecret;
    options.launch_code = kLaunch;
    options.test_mode = options.test_mode || mode == DialogBroker::Mode::Scripted;
    server = std::make_unique<BridgeServer>(
        BridgeDeps{&assets, &commands, plugins.get(), dialogs, running.shell,
                   [this] {
                     std::lock_guard lock(mutex);
                     return nlohmann::ordered_json{{"paths", opened}};
                   }},
        options);
    listener = running.shell->add_event_listener(
        [this](const std::string& e, const nlohmann::ordered_json& p) { server->publish(e, p); });
    auto started = server->start(0);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  }
  ~Bridge() {
    gate.release();
    running.shell->remove_event_listener(listener);
    server->stop();
  }

  httplib::Client client(bool with_secret = true) const {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(std::chrono::seconds(20));
    if (with_secret) c.set_default_headers({{std::string(kSecretHeader), kSecret}});
    return c;
  }

  // POST /__ipc {cmd, args}: the status and the parsed envelope.
  std::pair<int, json> call(const std::string& cmd, const json& args = json::object()) const {
    return post("/__ipc", json{{"cmd", cmd}, {"args", args}}.dump());
  }
  std::pair<int, json> post(const std::string& path, const std::string& body) const {
    auto c = client();
    auto res = c.Post(path.c_str(), body, "application/json");
    if (!res) return {0, httplib::to_string(res.error())};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  int starts(std::string_view command) const {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(started_commands.begin(), started_commands.end(), command));
  }

  Gate gate;
  std::atomic<int> never_started{0};
  test::RunningShell running;
  context::AssetServer assets;
  ipc::Dispatcher commands;
  std::shared_ptr<DialogBroker> dialogs;
  std::unique_ptr<ipc::Dispatcher> plugins;
  std::unique_ptr<BridgeServer> server;
  std::vector<std::string> opened;

 private:
  shell::HeadlessShellOptions shell_options() {
    shell::HeadlessShellOptions o;
    o.folder_picker = [this](const std::string& title) {
      return picker_dialogs->pick_folder(title);
    };
    return o;
  }
  void note_start(std::string_view command) {
    std::lock_guard lock(mutex);
    started_commands.emplace_back(command);
  }

  std::shared_ptr<DialogBroker> picker_dialogs;
  mutable std::mutex mutex;
  std::vector<std::string> started_commands;
  std::uint64_t listener = 0;
};

// Reads an event stream on a thread of its own; `events` gets each message's data.
class StreamReader {
 public:
  explicit StreamReader(const Bridge& bridge) {
    thread_ = std::thread([this, c = bridge.client()]() mutable {
      c.Get("/__events", [&](const char* data, std::size_t n) {
        std::lock_guard lock(mutex_);
        buffer_.append(data, n);
        for (auto end = buffer_.find("\n\n"); end != std::string::npos;
             end = buffer_.find("\n\n")) {
          const auto message = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          if (message.starts_with("data: ")) {
            raw_.push_back(message.substr(6));
            events_.push_back(json::parse(raw_.back()));
          }
        }
        return !stop_;
      });
    });
  }
  ~StreamReader() {
    stop_ = true;
    thread_.join();
  }
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The data as sent.
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  std::vector<json> events_;
  std::vector<std::string> raw_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The bridge's routes need the secret as a header, from this host and origin; the interface's
// files need only the host and origin. A cookie never counts: a browser sends it to every port.
TEST(BridgeServer, EveryBridgeRouteNeedsTheSecretHeaderFromThisHostAndOrigin) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const std::string own_host = fmt::format("127.0.0.1:{}", port);
  struct Case {
    const char* name;
    httplib::Headers headers;
    bool files_open;  // the interface's files are still served
  };
  const std::vector<Case> refused = {
      {"no secret", {}, true},
      {"wrong secret", {{"X-Tovrel-Bridge", "0123456789abcdef0123456789abcdee"}}, true},
      {"short secret", {{"X-Tovrel-Bridge", "0123"}}, true},
      {"the secret as a cookie",
       {{"Cookie", fmt::format("tovrel_bridge_{}={}", port, kSecret)}},
       true},
      {"foreign host",
       {{"X-Tovrel-Bridge", kSecret}, {"Host", fmt::format("evil.example:{}", port)}},
       false},
      {"foreign origin", {{"X-Tovrel-Bridge", kSecret}, {"Origin", "http://evil.example"}}, false},
      {"origin of another port",
       {{"X-Tovrel-Bridge", kSecret}, {"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}},
       false},
  };
  const std::string body = json{{"cmd", "echo_async"}, {"args", {{"text", "x"}}}}.dump();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto client = bridge.client(false);
    for (const auto* path : {"/__events", "/__test/state", "/__nothing"}) {
      auto res = client.Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path;
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "");
    }
    for (const auto* path : {"/", "/assets/index-D3nq8xK2.js", "/__kit"}) {
      auto res = client.Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.files_open ? 200 : 403) << path;
    }
    for (const auto* path : {"/__ipc", "/__dialog"}) {
      auto res = client.Post(path, c.headers, body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403) << path;
    }
  }
  EXPECT_EQ(bridge.starts("echo_async"), 0);

  // The same call with the secret's header, from the bridge's own origin or with none.
  auto client = bridge.client(false);
  for (const auto& headers :
       {httplib::Headers{{"X-Tovrel-Bridge", kSecret}, {"Origin", "http://" + own_host}},
        httplib::Headers{{"X-Tovrel-Bridge", kSecret}}}) {
    auto res = client.Post("/__ipc", headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ok":true,"value":"x"})");
  }
}

// The launch address hands the secret over once, by a page that is never stored and names it in
// no address (no redirect, no fragment), and sets no cookie.
TEST(BridgeServer, TheLaunchAddressHandsTheSecretOverOnceInAPageOfItsOwn) {
  Bridge bridge;
  auto client = bridge.client(false);
  auto first = client.Get(fmt::format("/?launch={}", kLaunch).c_str());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Location"));
  EXPECT_FALSE(first->has_header("Set-Cookie"));
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(first->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_THAT(first->get_header_value("Content-Type"), StartsWith("text/html"));
  EXPECT_THAT(
      first->body,
      HasSubstr(fmt::format("sessionStorage.setItem(\"tovrel.bridge-offered\",\"{}\")", kSecret)));
  EXPECT_THAT(first->body, HasSubstr("location.replace(\"/\")"));
  EXPECT_THAT(first->body, ::testing::Not(HasSubstr("#s=")));
  // Its one script runs under a nonce of its own; nothing else may load.
  const auto policy = first->get_header_value("Content-Security-Policy");
  EXPECT_THAT(policy, StartsWith("default-src 'none'; script-src 'nonce-"));
  const auto nonce = policy.substr(policy.find("nonce-") + 6, 32);
  EXPECT_THAT(first->body, HasSubstr(fmt::format("<script nonce=\"{}\">", nonce)));
  EXPECT_EQ(bridge.server->launch_url(),
            fmt::format("http://127.0.0.1:{}/?launch={}", bridge.server->port(), kLaunch));

  auto again = client.Get(fmt::format("/?launch={}", kLaunch).c_str());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  auto wrong = client.Get("/?launch=guess");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
}

// Another local user gets not a byte, whatever it knows: the launch code, the secret, or only
// the address of a file. The code stays good for the user, and the log tells it once.
TEST(BridgeServer, ConnectionsOfAnotherUserAreClosedUnanswered) {
  if (!test::can_become_another_user()) GTEST_SKIP() << "only root can connect as another user";
  test::LogCapture log;
  Bridge bridge;
  const auto port = bridge.server->port();
  const auto get = [&](std::string_view target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
  };
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"the launch code", get(fmt::format("/?launch={}", kLaunch))},
      {"a call with the secret", call_request(port, "echo_async", "stolen")},
      {"the secret on an event stream",
       fmt::format("GET /__events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\n\r\n",
                   port, kSecret)},
      {"an interface file", get("/")},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = test::as_another_user(port, c.request);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->connected);
    EXPECT_TRUE(reply->closed);
    EXPECT_EQ(reply->bytes, "");
  }
  EXPECT_EQ(bridge.starts("echo_async"), 0);
  EXPECT_EQ(bridge.server->open_streams(), 0u);

  auto client = bridge.client(false);
  auto launch = client.Get(fmt::format("/?launch={}", kLaunch).c_str());
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->status, 200);
  EXPECT_THAT(launch->body, HasSubstr(kSecret));
  EXPECT_EQ(bridge.call("echo_async", {{"text", "own"}}).second["value"], "own");

  const auto lines = log->matching("outro usuário");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[Bridge] conexão de outro usuário recusada");
  ASSERT_NE(lines[0].find("uid"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(lines[0].find("uid")->value), test::kNobody);
}

// A flood of refusals costs the log a line, then a line a minute with the count, for each kind
// the gate refuses.
TEST(BridgeServer, RefusalsAreLoggedOnceAndThenCountedAMinute) {
  test::LogCapture log;
  ManualClock clock;
  Bridge bridge(DialogBroker::Mode::Scripted, on_clock(clock));
  const auto port = bridge.server->port();
  struct Case {
    const char* name;
    std::string request;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a wrong launch code",
       fmt::format("GET /?launch=guess HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port),
       "[Bridge] endereço de abertura recusado (já usado ou inválido)"},
      {"a call without the secret",
       fmt::format("POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\n\r\n", port),
       "[Bridge] pedido sem o segredo da ponte recusado"},
      {"a wrong secret on the event stream",
       fmt::format("GET /__events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\n\r\n",
                   port, "f00"),
       "[Bridge] pedido sem o segredo da ponte recusado"},
      {"another host", fmt::format("GET / HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", port),
       "[Bridge] pedido de outro endereço ou origem recusado"},
  };
  constexpr int kFlood = 1000;
  std::set<std::string> kinds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool first_of_kind = kinds.insert(c.line).second;
    const auto before = log->matching(c.line).size();
    for (int i = 0; i < kFlood; ++i) {
      const int fd = sent_connection(port, c.request);
      ASSERT_GE(fd, 0);
      ASSERT_THAT(until_closed(fd), StartsWith("HTTP/1.1 403"));
      ::close(fd);
    }
    EXPECT_EQ(log->matching(c.line).size(), before + (first_of_kind ? 1 : 0));
  }
  clock.advance(std::chrono::seconds(61));
  for (const auto& line : kinds) {
    const auto& c = *std::ranges::find_if(cases, [&](const Case& k) { return k.line == line; });
    const int fd = sent_connection(port, c.request);
    ASSERT_THAT(until_closed(fd), StartsWith("HTTP/1.1 403"));
    ::close(fd);
    const auto lines = log->matching(line);
    ASSERT_EQ(lines.size(), 2u) << line;
    const auto expected = line == std::string(cases[1].line) ? 2 * kFlood : kFlood;
    EXPECT_EQ(std::get<std::uint64_t>(lines[1].find("recusadas")->value),
              static_cast<std::uint64_t>(expected))
        << line;
  }
}

TEST(BridgeServer, CallsAnswerTheDispatchersEnvelopes) {
  Bridge bridge;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"sync row", R"({"cmd":"echo_sync","args":{"text":"olá"}})", 200,
       R"({"ok":true,"value":"olá"})"},
      {"async row", R"({"cmd":"echo_async","args":{"text":"a"}})", 200,
       R"({"ok":true,"value":"a"})"},
      {"text error", R"({"cmd":"text_error"})", 200,
       R"({"ok":false,"error":"Token não encontrado"})"},
      {"application error", R"({"cmd":"app_error","args":{}})", 200,
       R"({"ok":false,"error":{"Database":"disk I/O error"}})"},
      {"unknown command", R"({"cmd":"echo","args":{}})", 200,
       R"({"ok":false,"error":"Command echo not found"})"},
      {"missing key", R"({"cmd":"echo_async","args":{}})", 200,
       R"({"ok":false,"error":"invalid args `text` for command `echo_async`: command echo_async missing required key text"})"},
      {"key given twice", R"({"cmd":"echo_async","args":{"text":"a","text":"b"}})", 200, ""},
      {"plug-in listen", R"({"cmd":"plugin:event|listen","args":{"event":"sync-error"}})", 200,
       R"({"ok":true,"value":1})"},
      {"plug-in outside the shell's few",
       R"({"cmd":"plugin:fs|read_file","args":{"path":"/etc/passwd"}})", 200,
       R"({"ok":false,"error":"plugin:fs|read_file not allowed by ACL"})"},
      {"not JSON", "{cmd:", 400, ""},
      {"not an object", "[1]", 400, ""},
      {"no command", R"({"args":{}})", 400, ""},
      {"command not text", R"({"cmd":7})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = bridge.client();
    auto res = client.Post("/__ipc", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto reply = json::parse(res->body);
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply);
    } else {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_TRUE(reply["error"].is_string());
    }
  }
  // The duplicate key never reached the handler.
  EXPECT_EQ(bridge.starts("echo_async"), 1);
}

TEST(BridgeServer, SyncCallsRunOnTheLoopWhileAFolderPickWaits) {
  Bridge bridge;
  std::pair<int, json> picked;
  std::thread picking([&] { picked = bridge.call("pick"); });
  ASSERT_TRUE(test::eventually([&] { return bridge.dialogs->pending().size() == 1; }));
  // The pick holds a command task, not the main loop.
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "still"}}).second["value"], "still");

  auto [status, state] = [&] {
    auto c = bridge.client();
    auto res = c.Get("/__test/state");
    return std::pair{res->status, json::parse(res->body)};
  }();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(state["pending_dialogs"][0]["kind"], "folder");
  EXPECT_EQ(state["pending_dialogs"][0]["details"]["title"], "Escolha a pasta");

  EXPECT_EQ(bridge.post("/__test/dialog", R"({"kind":"folder","answer":true})").first, 400);
  EXPECT_EQ(bridge.post("/__test/dialog", R"({"kind":"folder","answer":"/photos/2024"})").first,
            200);
  picking.join();
  EXPECT_EQ(picked.second["value"], "/photos/2024");

  // Answers scripted ahead are taken in order; a null folder is a cancel.
  EXPECT_EQ(bridge.post("/__test/dialog", R"({"kind":"ask","answer":true})").first, 200);
  EXPECT_EQ(bridge.post("/__test/dialog", R"({"kind":"folder","answer":null})").first, 200);
  EXPECT_EQ(bridge.call("plugin:dialog|ask", {{"message", "Excluir?"}, {"kind", "warning"}}).second,
            (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(bridge.call("pick").second["value"], "cancelled");
  EXPECT_EQ(
      bridge.call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}).second["error"],
      "invalid args `options` for command `plugin:dialog|open`: invalid type: string \"yes\", "
      "expected a boolean for field `multiple`");
}

TEST(BridgeServer, PagesAreShownDialogsAndAnswerThem) {
  Bridge bridge(DialogBroker::Mode::Page);
  StreamReader stream(bridge);
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 1; }));
  std::pair<int, json> asked;
  std::thread asking([&] {
    asked = bridge.call("plugin:dialog|ask", {{"message", "Limpar fila?"}});
  });
  json dialog;
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& e : stream.events()) {
      if (e["event"] == "shell:dialog") dialog = e["payload"];
    }
    return !dialog.is_null();
  }));
  EXPECT_EQ(dialog["kind"], "ask");
  EXPECT_EQ(dialog["details"]["message"], "Limpar fila?");
  const auto id = dialog["id"].get<std::uint64_t>();

  EXPECT_EQ(bridge.post("/__dialog", json{{"id", id}, {"answer", "/a"}}.dump()).first, 409);
  EXPECT_EQ(bridge.post("/__dialog", json{{"id", id + 9}, {"answer", true}}.dump()).first, 409);
  EXPECT_EQ(bridge.post("/__dialog", R"({"answer":true})").first, 400);
  EXPECT_EQ(bridge.post("/__dialog", json{{"id", id}, {"answer", true}}.dump()).first, 200);
  asking.join();
  EXPECT_EQ(asked.second, (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(bridge.post("/__dialog", json{{"id", id}, {"answer", false}}.dump()).first, 409);

  // Test routes exist only in test mode.
  EXPECT_EQ(bridge.post("/__test/emit", R"({"event":"x"})").first, 404);
  auto c = bridge.client();
  EXPECT_EQ(c.Get("/__test/state")->status, 404);
}

// A dialog names the page whose call opened it, carried from the call's header to the command
// task that asks; a call without a well-formed id opens a dialog that names no page.
TEST(BridgeServer, ADialogNamesTheTabWhoseCallOpenedIt) {
  Bridge bridge(DialogBroker::Mode::Page);
  StreamReader stream(bridge);
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 1; }));
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> tab;
  };
  const std::vector<Case> cases = {
      {"a tab's call", "7f0c2a9e-1b3d-4c5e-8f60-123456789abc",
       "7f0c2a9e-1b3d-4c5e-8f60-123456789abc"},
      {"a folder pick of a command", "tab-2", "tab-2"},
      {"no header", std::nullopt, std::nullopt},
      {"a malformed id", "tab 3<script>", std::nullopt},
      {"an id too long", std::string(65, 'a'), std::nullopt},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool folder = std::string_view(c.name).starts_with("a folder");
    const json body = folder ? json{{"cmd", "pick"}, {"args", json::object()}}
                             : json{{"cmd", "plugin:dialog|ask"}, {"args", {{"message", "Sim?"}}}};
    httplib::Headers headers;
    if (c.header) headers.emplace(std::string(kTabHeader), *c.header);
    std::thread asking([&] {
      auto client = bridge.client();
      client.Post("/__ipc", headers, body.dump(), "application/json");
    });
    json dialog;
    ASSERT_TRUE(test::eventually([&] {
      std::size_t n = 0;
      for (const auto& e : stream.events()) {
        if (e["event"] == "shell:dialog" && n++ == seen) dialog = e["payload"];
      }
      return !dialog.is_null();
    }));
    ++seen;
    if (c.tab) {
      EXPECT_EQ(dialog.value("tab", ""), *c.tab);
    } else {
      EXPECT_FALSE(dialog.contains("tab")) << dialog.dump();
    }
    const json answer = folder ? json(nullptr) : json(true);
    EXPECT_EQ(bridge.post("/__dialog", json{{"id", dialog["id"]}, {"answer", answer}}.dump()).first,
              200);
    asking.join();
  }
}

TEST(BridgeServer, EventsReachEveryStreamAndVanishedClientsAreDropped) {
  Bridge bridge;
  {
    StreamReader a(bridge);
    StreamReader b(bridge);
    ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 2; }));
    EXPECT_EQ(
        bridge.post("/__test/emit", R"({"event":"system:disk_full","payload":{"active":true}})")
            .first,
        200);
    EXPECT_EQ(bridge.post("/__test/drop", R"({"paths":["/fotos/a.jpg"]})").first, 200);
    EXPECT_EQ(bridge.post("/__test/drop", R"({"paths":"/fotos/a.jpg"})").first, 400);
    ASSERT_TRUE(
        bridge.running.shell->emit("monitoring-progress", {{"target_id", "7"}, {"done", 3}}));
    for (auto* reader : {&a, &b}) {
      ASSERT_TRUE(test::eventually([&] { return reader->events().size() == 3; }));
      const auto events = reader->events();
      EXPECT_EQ(events[0], (json{{"event", "system:disk_full"}, {"payload", {{"active", true}}}}));
      EXPECT_EQ(events[1],
                (json{{"event", "shell:file-drop"}, {"payload", {{"paths", {"/fotos/a.jpg"}}}}}));
      // The payload keeps the order of its keys.
      EXPECT_EQ(reader->raw()[2],
                R"({"event":"monitoring-progress","payload":{"target_id":"7","done":3}})");
    }
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 0; }));

  // A client that disappears without closing its stream cleanly.
  const int fd = raw_connection(bridge.server->port());
  ASSERT_GE(fd, 0);
  const auto request =
      fmt::format("GET /__events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\n\r\n",
                  bridge.server->port(), kSecret);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 1; }));
  ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 0; }));
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));
}

TEST(BridgeServer, AssetsAreServedUnderThePolicy) {
  Bridge bridge;
  auto client = bridge.client();
  for (const auto* path : {"/", "/albums/12", "/index.html?x=1", "/__kit"}) {
    auto page = client.Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    const auto csp = page->get_header_value("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr("'sha256-"));
    EXPECT_THAT(csp, HasSubstr("http://localhost:8123"));
    EXPECT_TRUE(csp.ends_with(" frame-ancestors 'none';")) << "no other page may frame it: " << csp;
    EXPECT_THAT(page->body,
                HasSubstr(R"(<meta name="tovrel-api-base" content="http://localhost:8123/api">)"));
  }

  const auto expected = context::embedded_fixture().assets.read("/assets/index-D3nq8xK2.js");
  ASSERT_TRUE(expected);
  auto plain = client.Get("/assets/index-D3nq8xK2.js", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/javascript");
  EXPECT_EQ(plain->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(plain->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(plain->body, *expected);

  // A client that takes brotli gets the stored stream, not a second compression of it. (The
  // client below does not decode, so the body is the stream itself.)
  httplib::Client raw("127.0.0.1", bridge.server->port());
  raw.set_decompress(false);
  auto br = raw.Get("/assets/index-D3nq8xK2.js",
                    {{"X-Tovrel-Bridge", kSecret}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  std::string decoded(expected->size(), '\0');
  std::size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(br->body.size(),
                                    reinterpret_cast<const std::uint8_t*>(br->body.data()),
                                    &decoded_size, reinterpret_cast<std::uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(decoded, *expected);

  // The bridge's own paths never fall through to the entry page.
  EXPECT_EQ(client.Get("/__nothing")->status, 404);
  EXPECT_EQ(client.Get("/__ipc")->status, 404);
}

TEST(BridgeServer, OversizedBodiesAreRefusedAndTheBridgeGoesOn) {
  auto options = test_options();
  options.max_body_bytes = 64 * 1024;
  Bridge bridge(DialogBroker::Mode::Scripted, options);
  const std::string big =
      json{{"cmd", "echo_async"}, {"args", {{"text", std::string(70 * 1024, 'a')}}}}.dump();
  auto client = bridge.client();
  auto res = client.Post("/__ipc", big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(bridge.starts("echo_async"), 0);
  EXPECT_EQ(bridge.call("echo_async", {{"text", "small"}}).second["value"], "small");

  // Refused at its head: the body it announces is never waited for.
  const int fd = raw_connection(bridge.server->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(
      fd, fmt::format("POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\n"
                      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                      bridge.server->port(), kSecret, 1024 * 1024)));
  EXPECT_THAT(until_closed(fd), StartsWith("HTTP/1.1 413"));
  ::close(fd);
  EXPECT_EQ(bridge.starts("echo_async"), 1);
}

TEST(BridgeServer, HeldCallsAndOpenStreamsNeverStarveOtherCalls) {
  Bridge bridge;
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(std::make_unique<StreamReader>(bridge));
  std::vector<std::thread> held;
  std::atomic<int> released{0};
  for (int i = 0; i < 20; ++i) {
    held.emplace_back([&] {
      if (bridge.call("held").second["value"] == "released") ++released;
    });
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.gate.waiting.load() == 20; }));
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_streams() == 3; }));
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "free"}}).second["value"], "free");
  EXPECT_EQ(bridge.call("echo_async", {{"text", "free"}}).second["value"], "free");
  bridge.gate.release();
  for (auto& t : held) t.join();
  EXPECT_EQ(released.load(), 20);
}

TEST(BridgeServer, AHeldCommandWaitsBeforeItRunsUntilReleased) {
  auto bridge = std::make_unique<Bridge>();
  auto held_calls = [&] {
    auto c = bridge->client();
    return json::parse(c.Get("/__test/state")->body)["held_calls"];
  };
  EXPECT_EQ(bridge->post("/__test/hold", R"({"cmd":7})").first, 400);
  EXPECT_EQ(bridge->post("/__test/hold", R"({"cmd":"echo_async"})").first, 200);
  std::pair<int, json> first;
  std::thread caller([&] { first = bridge->call("echo_async", {{"text", "tarde"}}); });
  ASSERT_TRUE(test::eventually([&] { return held_calls() == json{{"echo_async", 1}}; }));
  EXPECT_EQ(bridge->starts("echo_async"), 0);
  EXPECT_EQ(bridge->call("echo_sync", {{"text", "livre"}}).second["value"], "livre");
  EXPECT_EQ(bridge->post("/__test/release", R"({"cmd":"echo_async"})").first, 200);
  caller.join();
  EXPECT_EQ(first.second, json({{"ok", true}, {"value", "tarde"}}));
  EXPECT_EQ(held_calls(), json::object());

  // A call still held when the bridge stops is ended, not left waiting.
  bridge->post("/__test/hold", R"({"cmd":"echo_async"})");
  std::pair<int, json> stopped;
  std::thread late([&] { stopped = bridge->call("echo_async", {{"text", "x"}}); });
  ASSERT_TRUE(test::eventually([&] { return held_calls() == json{{"echo_async", 1}}; }));
  bridge->server->stop();
  late.join();
  EXPECT_EQ(stopped.first, 503);
  EXPECT_EQ(bridge->starts("echo_async"), 1);
}

TEST(BridgeServer, TwoHundredParallelCallsAreAllAnsweredAndLeaveNoConnectionBehind) {
  Bridge bridge;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&, i] {
      const auto text = std::to_string(i);
      const auto [status, reply] =
          bridge.call(i % 2 == 0 ? "echo_sync" : "echo_async", {{"text", text}});
      if (status == 200 && reply["value"] == text) {
        ++answered;
      } else {
        ADD_FAILURE() << "call " << i << ": " << status << " " << reply.dump();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 200);
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; },
                               std::chrono::seconds(20)));
}

// Requests are answered by a few threads kept for the next ones, none started per request:
// calls one after another, on one kept-alive connection or each on a new one, are answered by
// the same threads; a burst takes at most one per place, and once it is over only a few stay.
TEST(BridgeServer, AFewKeptThreadsAnswerEveryRequest) {
  Bridge bridge;
  auto kept_alive = bridge.client();
  kept_alive.set_keep_alive(true);
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    const auto text = std::to_string(i);
    if (i % 2 == 0) {
      const auto res =
          kept_alive.Post("/__ipc", json{{"cmd", "echo_sync"}, {"args", {{"text", text}}}}.dump(),
                          "application/json");
      ASSERT_TRUE(res) << i;
      EXPECT_EQ(json::parse(res->body)["value"], text);
    } else {
      EXPECT_EQ(bridge.call("echo_async", {{"text", text}}).second["value"], text);
    }
    seen.merge(answering_threads());
  }
  // A thread per request would have shown 300. The client sends its next request as soon as
  // it has read a reply, which the answering thread writes before it is idle again: a new one
  // starts only when every thread there is sits in that step, which on a busy machine can be
  // more than one. The next requests then find them idle, so the threads stay within the kept.
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), 8u);

  constexpr std::size_t kPlaces = 64;
  std::vector<std::thread> held;
  std::atomic<int> released{0};
  for (std::size_t i = 0; i < kPlaces; ++i) {
    held.emplace_back([&] {
      if (bridge.call("held").second["value"] == "released") ++released;
    });
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.gate.waiting.load() == kPlaces; }));
  // Each held call has a thread of its own. A thread still between its reply and its return
  // when the burst came may have had one started beside it, so there may be up to as many more
  // as the calls before started.
  const auto during = answering_threads().size();
  EXPECT_GE(during, kPlaces);
  EXPECT_LE(during, kPlaces + seen.size());
  bridge.gate.release();
  for (auto& t : held) t.join();
  EXPECT_EQ(released.load(), static_cast<int>(kPlaces));
  EXPECT_TRUE(test::eventually([&] { return answering_threads().size() <= 8; }));
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "depois"}}).second["value"], "depois");

  // They end with the bridge.
  bridge.server->stop();
  EXPECT_TRUE(answering_threads().empty());
}

TEST(BridgeServer, StopEndsCallsThatWouldNeverBeAnswered) {
  auto bridge = std::make_unique<Bridge>();
  std::pair<int, json> result;
  std::thread caller([&] { result = bridge->call("never"); });
  ASSERT_TRUE(test::eventually([&] { return bridge->never_started.load() == 1; }));
  bridge->server->stop();
  caller.join();
  EXPECT_EQ(result.first, 503);
  EXPECT_EQ(bridge->server->open_connections(), 0u);
}

// Connections that hold half a request line get no thread: the page's calls go on beside
// them, and each is closed when its time for the line is up (or, past the bridge's room for
// waiting connections, when newer ones come).
TEST(BridgeServer, IdleHalfRequestLinesGetNoThreadAndAreClosedWhenTheirTimeIsUp) {
  ManualClock clock;
  Bridge bridge(DialogBroker::Mode::Scripted, on_clock(clock));
  const auto port = bridge.server->port();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The clients' ends and the bridge's, with room to spare.
  const auto count = std::min<std::size_t>(3000, (files.rlim_cur - 256) / 2);
  constexpr std::size_t kRoom = 1024;  // connections the bridge keeps waiting for a line

  EXPECT_EQ(bridge.call("echo_sync", {{"text", "antes"}}).second["value"], "antes");
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));
  const auto threads_before = thread_count();
  const auto rss_before = rss_kib();
  std::vector<int> idle;
  for (std::size_t i = 0; i < count; ++i) {
    idle.push_back(sent_connection(port, "GET /__ipc HT"));
    ASSERT_GE(idle.back(), 0) << i;
  }
  const auto waiting = std::min(count, kRoom);
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == waiting; }));
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_EQ(bridge.server->open_connections(), 0u);
  RecordProperty("idle_connections", static_cast<int>(count));
  RecordProperty("rss_growth_kib", static_cast<int>(rss_kib() - rss_before));

  // A real client meanwhile, on a connection of its own (which, with no room left, takes the
  // place of the oldest idle one).
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "durante"}}).second["value"], "durante");
  ASSERT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));
  EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before; }));
  // Its connection, back with the loop once answered, goes when the client closes it.
  const auto still = count > kRoom ? waiting - 1 : waiting;
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == still; }));

  // The oldest went to make room; the others wait until their time is up, and none got a
  // reply (a served half line would have been answered 400 once its read timed out).
  for (std::size_t i = 0; i < count; ++i) {
    const auto r = received(idle[i]);
    EXPECT_EQ(r.bytes, "") << i;
    ASSERT_EQ(r.closed, i < count - still) << i;
  }
  clock.advance(std::chrono::milliseconds(9900));
  EXPECT_FALSE(test::eventually([&] { return bridge.server->waiting_connections() < still; },
                                std::chrono::milliseconds(100)));
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 0; }));
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(test::eventually([&] { return received(idle[i]).closed; })) << i;
    ::close(idle[i]);
  }
  EXPECT_LE(thread_count(), threads_before);
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "depois"}}).second["value"], "depois");
}

// What a connection sends before its thread: a valid request line, however slowly it comes
// within its time, is served; anything else is closed without a reply and without a thread.
TEST(BridgeServer, OnlyAValidRequestLineGetsAConnectionServed) {
  ManualClock clock;
  Bridge bridge(DialogBroker::Mode::Scripted, on_clock(clock));
  const auto port = bridge.server->port();
  const auto head = fmt::format(
      "Host: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\nConnection: close\r\n\r\n", port, kSecret);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one, the clock moved 1.2 s between them
    const char* reply;                // the status line's start; empty: closed without a reply
  };
  const std::vector<Case> cases = {
      {"a whole request", {"GET /__test/state HTTP/1.1\r\n" + head}, "HTTP/1.1 200"},
      {"a line that comes slowly",
       {"GE", "T /__test/st", "ate HTTP/1", ".1\r", "\n" + head},
       "HTTP/1.1 200"},
      {"HTTP/1.0", {"GET / HTTP/1.0\r\n" + head}, "HTTP/1.1 200"},
      {"a line the bridge answers itself",
       {"GET /__nothing HTTP/1.1\r\nConnection: close\r\n\r\n"},
       "HTTP/1.1 403"},
      {"a TLS greeting", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}, ""},
      {"a method in lower case", {"get / HTTP/1.1\r\n" + head}, ""},
      {"an unknown method", {"BREW / HTTP/1.1\r\n" + head}, ""},
      {"no target", {"GET  HTTP/1.1\r\n" + head}, ""},
      {"no version", {"GET /\r\n" + head}, ""},
      {"another version", {"GET / HTTP/2.0\r\n" + head}, ""},
      {"a control byte in the target", {"GET /a\x01 HTTP/1.1\r\n" + head}, ""},
      {"a bare line feed", {"GET / HTTP/1.1\n" + head}, ""},
      {"an endless line", {"GET /" + std::string(9000, 'a')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = raw_connection(port);
    ASSERT_GE(fd, 0);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        // The connection is with the bridge's loop, its time counted from there.
        ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 1; }));
        clock.advance(std::chrono::milliseconds(1200));
      }
      ASSERT_EQ(::send(fd, c.pieces[i].data(), c.pieces[i].size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.pieces[i].size()));
    }
    Received r;
    ASSERT_TRUE(test::eventually([&] {
      auto more = received(fd);
      r.bytes += more.bytes;
      r.closed = more.closed;
      return r.closed;
    }));
    if (*c.reply == '\0') {
      EXPECT_EQ(r.bytes, "");
    } else {
      EXPECT_THAT(r.bytes, StartsWith(c.reply));
    }
    ::close(fd);
    // The loop counts what waits after it closed or handed over the connection.
    EXPECT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 0; }));
  }
  // A line that never ends within its time.
  const int late = sent_connection(port, "GET /__test/state HTTP/1.1");
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 1; }));
  clock.advance(std::chrono::milliseconds(10000));
  EXPECT_TRUE(test::eventually([&] { return received(late).closed; }));
  EXPECT_EQ(received(late).bytes, "");
  ::close(late);
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));
}

// With every place taken (64 calls that wait), one more connection waits without a thread
// and is served once a place is free.
TEST(BridgeServer, ConnectionsBeyondTheCapWaitWithoutAThreadForAFreePlace) {
  Bridge bridge;
  constexpr int kCap = 64;
  std::vector<std::thread> held;
  std::atomic<int> released{0};
  for (int i = 0; i < kCap; ++i) {
    held.emplace_back([&] {
      if (bridge.call("held").second["value"] == "released") ++released;
    });
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.gate.waiting.load() == kCap; }));
  EXPECT_EQ(bridge.server->open_connections(), static_cast<std::size_t>(kCap));

  std::pair<int, json> extra;
  std::thread beyond([&] { extra = bridge.call("echo_async", {{"text", "65"}}); });
  EXPECT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 1; }));
  EXPECT_FALSE(test::eventually([&] { return bridge.starts("echo_async") > 0; },
                                std::chrono::milliseconds(200)));
  EXPECT_EQ(bridge.server->open_connections(), static_cast<std::size_t>(kCap));

  bridge.gate.release();
  beyond.join();
  EXPECT_EQ(extra, (std::pair<int, json>{200, json{{"ok", true}, {"value", "65"}}}));
  for (auto& t : held) t.join();
  EXPECT_EQ(released.load(), kCap);
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));
}

// A refused call's connection is closed after its one reply: however long its body, nothing
// of it is ever read as a request, not even a whole call with the secret hidden in it.
TEST(BridgeServer, ARefusedCallsBodyIsNeverTakenForTheNextRequest) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const auto hidden = call_request(port, "echo_async", "escondida");
  struct Case {
    const char* name;
    std::string head;    // up to the blank line, without it
    std::size_t filler;  // spaces before the hidden call
  };
  const auto post = [&](std::string_view path, std::string_view extra) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}", path, port, extra);
  };
  const std::vector<Case> cases = {
      {"no secret, a short body", post("/__ipc", ""), 0},
      {"no secret, past the first read", post("/__ipc", ""), 5000},
      {"no secret, past the head cap", post("/__ipc", ""), 70 * 1024},
      {"a wrong secret", post("/__ipc", "X-Tovrel-Bridge: 0123456789abcdef0123456789abcdee\r\n"),
       5000},
      {"another origin",
       post("/__ipc",
            fmt::format("X-Tovrel-Bridge: {}\r\nOrigin: http://evil.example\r\n", kSecret)),
       5000},
      {"a body for the interface's files", post("/", ""), 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = std::string(c.filler, ' ') + hidden;
    const int fd = sent_connection(
        port, fmt::format("{}Content-Length: {}\r\n\r\n{}", c.head, body.size(), body));
    ASSERT_GE(fd, 0);
    const auto replies = until_closed(fd);
    ::close(fd);
    EXPECT_THAT(replies, StartsWith("HTTP/1.1 403"));
    EXPECT_EQ(reply_count(replies), 1u) << replies;
    EXPECT_THAT(replies, HasSubstr(kRefusedTail));
  }
  EXPECT_EQ(bridge.starts("echo_async"), 0);
}

// stop() ends at once: connections still without a line, and a kept-alive one that waits for
// its next request (back with the loop, holding no place), are closed without waiting for
// their time.
TEST(BridgeServer, StopClosesWaitingAndIdleConnectionsAtOnce) {
  ManualClock clock;  // never moved: a stop that waited for a deadline would never end
  auto options = test_options();
  options.keep_alive = std::chrono::seconds(60);
  auto bridge = std::make_unique<Bridge>(DialogBroker::Mode::Scripted, on_clock(clock, options));
  const auto port = bridge->server->port();
  std::vector<int> half;
  for (int i = 0; i < 10; ++i) half.push_back(sent_connection(port, "POST /__ipc HTTP/1."));
  const int kept = sent_connection(
      port,
      fmt::format("GET /__test/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\n\r\n",
                  port, kSecret));
  ASSERT_TRUE(test::eventually([&] { return received(kept).bytes.starts_with("HTTP/1.1 200"); }));
  ASSERT_TRUE(test::eventually([&] { return bridge->server->waiting_connections() == 11; }));
  EXPECT_EQ(bridge->server->open_connections(), 0u);

  const auto began = std::chrono::steady_clock::now();
  bridge->server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(bridge->server->open_connections(), 0u);
  EXPECT_EQ(bridge->server->waiting_connections(), 0u);
  for (const int fd : half) {
    EXPECT_TRUE(received(fd).closed);
    ::close(fd);
  }
  EXPECT_TRUE(received(kept).closed);
  ::close(kept);
}

// Heads that trickle in, one line every 4 s, hold no place and are closed at their one
// deadline, 10 s from accept or from the end of the connection's previous reply, however many
// lines still come; the page's calls are answered all the while.
TEST(BridgeServer, ATrickledHeadIsClosedAtItsDeadlineWhileACallWithTheSecretIsAnswered) {
  ManualClock clock;
  auto options = test_options();
  options.keep_alive = std::chrono::seconds(5);
  Bridge bridge(DialogBroker::Mode::Scripted, on_clock(clock, options));
  const auto port = bridge.server->port();
  constexpr int kSlow = 100;  // more than the places
  std::vector<int> fresh;
  for (int i = 0; i < kSlow; ++i) {
    fresh.push_back(sent_connection(port, "GET / HTTP/1.1\r\n"));
    ASSERT_GE(fresh.back(), 0);
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == kSlow; }));
  // Two seconds on, one connection is answered, and then trickles its next head.
  clock.advance(std::chrono::milliseconds(2000));
  const int kept = sent_connection(port, call_request(port, "echo_sync", "primeira"));
  ASSERT_GE(kept, 0);
  std::string first;
  ASSERT_TRUE(test::eventually([&] {
    first += received(kept).bytes;
    return first.find(R"({"ok":true,"value":"primeira"})") != std::string::npos;
  }));
  ASSERT_TRUE(send_all(kept, "GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == kSlow + 1; }));

  const auto all_open = [&](const std::vector<int>& fds) {
    return std::ranges::all_of(fds, [](int fd) {
      const auto r = received(fd);
      return r.bytes.empty() && !r.closed;
    });
  };
  auto everyone = fresh;
  everyone.push_back(kept);
  for (int line = 1; line <= 2; ++line) {  // at 4 s and 8 s
    clock.advance(std::chrono::milliseconds(line == 1 ? 2000 : 4000));
    for (const int fd : everyone) ASSERT_TRUE(send_all(fd, fmt::format("X-Line-{}: a\r\n", line)));
    const auto text = fmt::format("durante {}", line);
    EXPECT_EQ(bridge.call("echo_sync", {{"text", text}}).second["value"], text);
    EXPECT_TRUE(all_open(everyone));
  }
  EXPECT_TRUE(test::eventually([&] { return bridge.server->open_connections() == 0; }));

  // Ten seconds from accept: the fresh ones go, without a reply; the kept one has two more.
  clock.advance(std::chrono::milliseconds(1900));
  EXPECT_FALSE(test::eventually([&] { return bridge.server->waiting_connections() < kSlow + 1; },
                                std::chrono::milliseconds(100)));
  clock.advance(std::chrono::milliseconds(100));
  for (const int fd : fresh) {
    EXPECT_EQ(until_closed(fd), "");
    EXPECT_TRUE(received(fd).closed);
    ::close(fd);
  }
  EXPECT_TRUE(all_open({kept}));
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "depois"}}).second["value"], "depois");
  clock.advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(test::eventually([&] { return received(kept).closed; }));
  ::close(kept);
  EXPECT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 0; }));
}

// A head is capped as it comes in (100 header lines, 64 KiB): past the cap it is refused at
// once instead of being read to its end, and nothing of it stays in memory.
TEST(BridgeServer, HeadsPastTheirCapAreRefusedAsTheyComeAndLeaveNoMemoryBehind) {
  Bridge bridge;
  const auto port = bridge.server->port();
  // Host, the secret and Connection are three of the lines.
  const auto request = [&](std::size_t lines, std::size_t line_bytes) {
    std::string head = fmt::format(
        "GET /__test/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\nConnection: close\r\n",
        port, kSecret);
    for (std::size_t i = 3; i < lines; ++i)
      head += fmt::format("X-Filler-{}: {}\r\n", i, std::string(line_bytes, 'a'));
    return head + "\r\n";
  };
  struct Case {
    const char* name;
    std::size_t lines;
    std::size_t line_bytes;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"100 header lines", 100, 16, "HTTP/1.1 200"},
      {"101 header lines", 101, 16, "HTTP/1.1 431"},
      {"10,000 header lines", 10'000, 16, "HTTP/1.1 431"},
      {"a head over 64 KiB in few lines", 12, 8000, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = raw_connection(port);
    ASSERT_GE(fd, 0);
    send_all(fd, request(c.lines, c.line_bytes));  // the bridge may stop reading half way
    const auto reply = until_closed(fd);
    ::close(fd);
    EXPECT_THAT(reply, StartsWith(c.reply));
    EXPECT_EQ(reply_count(reply), 1u);
  }

  // A flood of such heads, eight at a time.
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "antes"}}).second["value"], "antes");
  const auto rss_before = rss_kib();
  const auto flood = request(10'000, 16);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const int fd = raw_connection(port);
        if (fd < 0) continue;
        send_all(fd, flood);
        if (until_closed(fd).starts_with("HTTP/1.1 431")) ++refused;
        ::close(fd);
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto growth = rss_kib() - rss_before;
  RecordProperty("flood_bytes", static_cast<int>(80 * flood.size()));
  RecordProperty("rss_growth_kib", static_cast<int>(growth));
  EXPECT_EQ(refused.load(), 80);
  if (!test::kSanitized) {
    EXPECT_LT(growth, 4 * 1024) << "KiB";
  }
  EXPECT_EQ(bridge.call("echo_sync", {{"text", "depois"}}).second["value"], "depois");
}

// Requests sent back to back on one connection get one reply each, in order, also when a body
// runs past what one read takes.
TEST(BridgeServer, PipelinedRequestsGetOneReplyEachInOrder) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const std::string longer(5000, 'b');
  const int fd = sent_connection(
      port,
      call_request(port, "echo_sync", "um") + call_request(port, "echo_async", longer) +
          call_request(port, "echo_sync", "três") +
          fmt::format(
              "GET /__test/state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\nConnection: close\r\n\r\n",
              port, kSecret));
  ASSERT_GE(fd, 0);
  const auto replies = until_closed(fd);
  ::close(fd);
  EXPECT_EQ(reply_count(replies), 4u) << replies;
  const auto one = replies.find(R"({"ok":true,"value":"um"})");
  const auto two = replies.find(fmt::format(R"({{"ok":true,"value":"{}"}})", longer));
  const auto three = replies.find(R"({"ok":true,"value":"três"})");
  const auto four = replies.find(R"("event_streams")");
  ASSERT_NE(four, std::string::npos);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_LT(three, four);
}

// A body whose length two readers could take differently is refused before anything runs.
TEST(BridgeServer, AmbiguousBodyLengthsAreRefused) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const std::string body = R"({"cmd":"echo_async","args":{"text":"x"}})";
  const auto n = std::to_string(body.size());
  const auto chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  struct Case {
    const char* name;
    std::string framing;  // header lines
    std::string sent;     // the body as sent
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"one length", "Content-Length: " + n + "\r\n", body, "HTTP/1.1 200"},
      {"chunks", "Transfer-Encoding: chunked\r\n", chunked, "HTTP/1.1 200"},
      {"the length twice", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n", body,
       "HTTP/1.1 400"},
      {"a joined length", "Content-Length: " + n + ", " + n + "\r\n", body, "HTTP/1.1 400"},
      {"a signed length", "Content-Length: +" + n + "\r\n", body, "HTTP/1.1 400"},
      {"a length in hex", fmt::format("Content-Length: 0x{:x}\r\n", body.size()), body,
       "HTTP/1.1 400"},
      {"an empty length", "Content-Length: \r\n", body, "HTTP/1.1 400"},
      {"a length past any number", "Content-Length: 99999999999999999999999\r\n", body,
       "HTTP/1.1 400"},
      {"a length and chunks", "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n",
       chunked, "HTTP/1.1 400"},
      {"chunks twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked,
       "HTTP/1.1 400"},
      {"a coding before the chunks", "Transfer-Encoding: gzip, chunked\r\n", chunked,
       "HTTP/1.1 400"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = sent_connection(
        port,
        fmt::format(
            "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Tovrel-Bridge: {}\r\nConnection: close\r\n{}\r\n{}",
            port, kSecret, c.framing, c.sent));
    ASSERT_GE(fd, 0);
    const auto reply = until_closed(fd);
    ::close(fd);
    EXPECT_THAT(reply, StartsWith(c.reply));
    EXPECT_EQ(reply_count(reply), 1u);
    if (std::string_view(c.reply).ends_with("200")) ++runs;
  }
  EXPECT_EQ(bridge.starts("echo_async"), runs);
}

// A request naming its host more than once is refused: which one it meant is not to be guessed.
TEST(BridgeServer, MoreThanOneHostHeaderIsRefused) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const auto own = fmt::format("127.0.0.1:{}", port);
  struct Case {
    const char* name;
    std::string hosts;  // header lines
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"one host", "Host: " + own + "\r\n", "HTTP/1.1 200"},
      {"ours twice", "Host: " + own + "\r\nHost: " + own + "\r\n", "HTTP/1.1 400"},
      {"ours, then another", "Host: " + own + "\r\nHost: evil.example\r\n", "HTTP/1.1 400"},
      {"another, then ours", "Host: evil.example\r\nHost: " + own + "\r\n", "HTTP/1.1 400"},
      {"ours in two spellings", "Host: " + own + "\r\nhOST: " + own + "\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto* target : {"/", "/__test/state"}) {
      const int fd = sent_connection(
          port, fmt::format("GET {} HTTP/1.1\r\n{}X-Tovrel-Bridge: {}\r\nConnection: close\r\n\r\n",
                            target, c.hosts, kSecret));
      ASSERT_GE(fd, 0);
      const auto reply = until_closed(fd);
      ::close(fd);
      EXPECT_THAT(reply, StartsWith(c.reply)) << target;
    }
  }
}

// Between requests a kept-alive connection holds no place: 100 of them idle while 64 calls
// take every place; each may go on within its idle time and is closed after it.
TEST(BridgeServer, IdleKeptAliveConnectionsHoldNoPlace) {
  ManualClock clock;
  auto options = test_options();
  options.keep_alive = std::chrono::seconds(5);
  Bridge bridge(DialogBroker::Mode::Scripted, on_clock(clock, options));
  const auto port = bridge.server->port();
  constexpr int kIdle = 100;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(sent_connection(port, call_request(port, "echo_sync", std::to_string(i))));
    ASSERT_GE(idle.back(), 0);
  }
  for (int i = 0; i < kIdle; ++i) {
    std::string reply;
    ASSERT_TRUE(test::eventually([&] {
      reply += received(idle[i]).bytes;
      return reply.find(fmt::format(R"({{"ok":true,"value":"{}"}})", i)) != std::string::npos;
    })) << i;
  }
  ASSERT_TRUE(test::eventually([&] {
    return bridge.server->waiting_connections() == kIdle && bridge.server->open_connections() == 0;
  }));

  constexpr int kPlaces = 64;
  std::vector<std::thread> held;
  std::atomic<int> released{0};
  for (int i = 0; i < kPlaces; ++i) {
    held.emplace_back([&] {
      if (bridge.call("held").second["value"] == "released") ++released;
    });
  }
  EXPECT_TRUE(test::eventually([&] { return bridge.gate.waiting.load() == kPlaces; }));
  bridge.gate.release();
  for (auto& t : held) t.join();
  EXPECT_EQ(released.load(), kPlaces);
  ASSERT_TRUE(test::eventually([&] {
    return bridge.server->waiting_connections() == kIdle && bridge.server->open_connections() == 0;
  }));

  // Short of their idle time none goes, however late the next request on idle[0] comes.
  clock.advance(std::chrono::milliseconds(4900));
  EXPECT_FALSE(test::eventually([&] { return bridge.server->waiting_connections() < kIdle; },
                                std::chrono::milliseconds(100)));
  ASSERT_TRUE(send_all(idle[0], call_request(port, "echo_sync", "de novo")));
  std::string again;
  EXPECT_TRUE(test::eventually([&] {
    again += received(idle[0]).bytes;
    return again.find(R"({"ok":true,"value":"de novo"})") != std::string::npos;
  }));
  clock.advance(std::chrono::milliseconds(100));
  for (int i = 1; i < kIdle; ++i) {
    EXPECT_TRUE(test::eventually([&] { return received(idle[i]).closed; })) << i;
    ::close(idle[i]);
  }
  EXPECT_FALSE(received(idle[0]).closed);
  ::close(idle[0]);
}

// A request with the secret takes the first free place, before older ones without it; one the
// bridge would refuse takes none.
TEST(BridgeServer, RequestsWithTheSecretAreServedFirst) {
  Bridge bridge;
  const auto port = bridge.server->port();
  constexpr int kPlaces = 64;
  std::vector<std::thread> calls;
  std::atomic<int> released{0};
  for (int i = 0; i < kPlaces - 1; ++i) {
    calls.emplace_back([&] {
      if (bridge.call("held").second["value"] == "released") ++released;
    });
  }
  // The last place: an event stream, which comes free once its reader goes.
  auto stream = std::make_unique<StreamReader>(bridge);
  ASSERT_TRUE(test::eventually([&] {
    return bridge.gate.waiting.load() == kPlaces - 1 &&
           bridge.server->open_connections() == kPlaces;
  }));

  // Five page loads wait for a place, then one call with the secret.
  std::vector<int> pages;
  for (int i = 0; i < 5; ++i) {
    pages.push_back(sent_connection(
        port,
        fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port)));
    ASSERT_GE(pages.back(), 0);
  }
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 5; }));
  calls.emplace_back([&] {
    if (bridge.call("held").second["value"] == "released") ++released;
  });
  ASSERT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 6; }));

  // What the bridge refuses anyway needs no place: refused at once while every place is taken.
  const int refused = sent_connection(
      port,
      fmt::format("POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 2\r\n\r\n{{}}",
                  port));
  ASSERT_GE(refused, 0);
  const auto refusal = until_closed(refused);
  ::close(refused);
  EXPECT_THAT(refusal, StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(refusal, HasSubstr(kRefusedTail));
  EXPECT_EQ(bridge.server->open_connections(), static_cast<std::size_t>(kPlaces));

  // The place that comes free goes to the call, which holds it: the pages still wait.
  stream.reset();
  EXPECT_TRUE(test::eventually([&] { return bridge.gate.waiting.load() == kPlaces; }));
  EXPECT_TRUE(test::eventually([&] { return bridge.server->waiting_connections() == 5; }));
  for (const int fd : pages) EXPECT_EQ(received(fd).bytes, "");

  bridge.gate.release();
  for (const int fd : pages) {
    EXPECT_THAT(until_closed(fd), StartsWith("HTTP/1.1 200"));
    ::close(fd);
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(released.load(), kPlaces);
}

// No reply of the bridge may be shown in another page's frame: the files, its refusals, its
// launch page, and the loop's own answers alike.
TEST(BridgeServer, EveryReplyForbidsFraming) {
  Bridge bridge;
  const auto port = bridge.server->port();
  const auto host = fmt::format("Host: 127.0.0.1:{}\r\nConnection: close\r\n", port);
  const auto secret = fmt::format("X-Tovrel-Bridge: {}\r\n", kSecret);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"the entry page", "GET / HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"a file", "GET /assets/index-D3nq8xK2.js HTTP/1.1\r\n" + host + "\r\n", "200"},
      {"a call", call_request(port, "echo_sync", "x", "Connection: close\r\n"), "200"},
      {"the launch page", fmt::format("GET /?launch={} HTTP/1.1\r\n", kLaunch) + host + "\r\n",
       "200"},
      {"a refusal", "GET /__events HTTP/1.1\r\n" + host + "\r\n", "403"},
      {"nothing there", "GET /__nothing HTTP/1.1\r\n" + host + secret + "\r\n", "404"},
      {"a malformed head", "GET / HTTP/1.1\r\n" + host + "Content-Length: 1, 1\r\n\r\n", "400"},
      {"a head past its cap",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = raw_connection(port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.request);
    const auto reply = until_closed(fd);
    ::close(fd);
    EXPECT_THAT(reply, StartsWith(fmt::format("HTTP/1.1 {}", c.status)));
    const auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nX-Frame-Options: DENY\r\n"));
  }
}

// The listening socket as the kernel reports it, without connecting anywhere.
std::optional<std::string> listening_address(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  const auto port_hex = fmt::format(":{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.ends_with(port_hex)) return local.substr(0, local.find(':'));
  }
  return std::nullopt;
}

TEST(BridgeServer, ListensOnLoopbackOnly) {
  Bridge bridge;
  EXPECT_EQ(listening_address(bridge.server->port()), "0100007F");
  EXPECT_EQ(bridge.server->origin(), fmt::format("http://127.0.0.1:{}", bridge.server->port()));
}

TEST(BridgePort, KeptPerDataFolderAndReplacedWhenTaken) {
  const auto dir = test::fresh_dir("data");
  EXPECT_EQ(read_bridge_port(dir), std::nullopt);
  for (const auto* bad : {"", "abc", "0", "70000", "12 34", "123456"}) {
    std::ofstream(dir / "bridge-port.txt") << bad;
    EXPECT_EQ(read_bridge_port(dir), std::nullopt) << bad;
  }
  std::filesystem::remove(dir / "bridge-port.txt");

  std::uint16_t first_port = 0;
  {
    Bridge first;
    first.server->stop();
    BridgeServer server({&first.assets,
                         &first.commands,
                         first.plugins.get(),
                         first.dialogs,
                         first.running.shell,
                         {}});
    ASSERT_TRUE(start_on_stable_port(server, dir, std::nullopt));
    first_port = server.port();
    EXPECT_EQ(read_bridge_port(dir), first_port);
    server.stop();

    BridgeServer again({&first.assets,
                        &first.commands,
                        first.plugins.get(),
                        first.dialogs,
                        first.running.shell,
                        {}});
    std::optional<std::uint16_t> taken;
    ASSERT_TRUE(start_on_stable_port(again, dir, std::nullopt, &taken));
    EXPECT_EQ(again.port(), first_port);
    EXPECT_EQ(taken, std::nullopt);

    // Taken by someone else: another port, which is kept from now on; an asked-for port that
    // is taken fails instead.
    BridgeServer third({&first.assets,
                        &first.commands,
                        first.plugins.get(),
                        first.dialogs,
                        first.running.shell,
                        {}});
    ASSERT_TRUE(start_on_stable_port(third, dir, std::nullopt, &taken));
    EXPECT_NE(third.port(), first_port);
    EXPECT_EQ(taken, first_port)
        << "the printed address tells the old one belongs to another program";
    EXPECT_EQ(read_bridge_port(dir), third.port());
    BridgeServer fourth({&first.assets,
                         &first.commands,
                         first.plugins.get(),
                         first.dialogs,
                         first.running.shell,
                         {}});
    EXPECT_FALSE(start_on_stable_port(fourth, dir, first_port));
  }
}

}  // namespace
}  // namespace tovrel::main::bridge
