/*
 * Serves the interface, its commands and its events to a browser over HTTP on 127.0.0.1. A
 * connection is checked for its owner, its requests for the secret, host and origin, and what
 * passes goes to a route for assets, commands, events or dialog answers. The launch code is
 * exchanged once for the secret, which the page then sends as a header. `mutex` guards the
 * streams, waiting calls and launch flag, and `changed` wakes event streams and held calls. stop()
 * wakes the waiters before it joins the listener thread.
 */
#include "main/bridge/bridge_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include "main/bridge/gated_server.hpp"
#include "main/shell/ipc_call.hpp"
#include "platform/socket_owner.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "shared/utils.hpp"
#include "shared/uuid.hpp"
#include "telemetry/log.hpp"
#include "telemetry/refusal_tally.hpp"

namespace tovrel::main::bridge {
namespace {

namespace ipc = interface::ipc;

constexpr std::string_view kTarget = "app::bridge";
constexpr const char* kPortFile = "bridge-port.txt";
constexpr const char* kRefusedText =
    "Acesso negado: abra o endereço que o programa mostrou ao iniciar (o link vale uma só vez).";
// The interface's session storage key for the secret of the launch page.
constexpr const char* kOfferedKey = "tovrel.bridge-offered";
// Streams that stop reading are dropped instead of queueing without a bound.
constexpr std::size_t kMaxQueuedEvents = 10000;
// Given both to the gate and to the HTTP library, so the two agree on when a connection has served
// enough requests.
constexpr std::size_t kKeepAliveRequests = 100;
constexpr int kListenBacklog = 1024;

// The calling page's id, when the header holds a well-formed one.
std::string tab_of(const httplib::Request& req) {
  const std::string name(kTabHeader);
  if (!req.has_header(name.c_str())) return {};
  auto tab = req.get_header_value(name.c_str());
  const bool well_formed =
      !tab.empty() && tab.size() <= 64 && std::all_of(tab.begin(), tab.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
      });
  return well_formed ? tab : std::string();
}

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence
  // the size test first. Two empty strings do not match, so an unset secret opens nothing.
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The launch code's answer: the secret (hex) into the tab's session storage, where the
// interface takes it, then the interface in place of this page.
std::string launch_page(std::string_view secret, std::string_view nonce) {
  // Doubled braces are fmt's escape for literal ones. The values go in unescaped, which their hex
  // form allows. If the tab's storage throws, the page still moves on to "/".
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tovrel Uploader</title></head>"
      "<body><script nonce=\"{}\">try{{sessionStorage.setItem(\"{}\",\"{}\")}}catch(e){{}}"
      "location.replace(\"/\")</script></body></html>",
      nonce, kOfferedKey, secret);
}

void text_reply(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

void json_reply(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json, "application/json");
}

// One open event stream: the messages still to write.
struct Stream {
  // Both fields are guarded by Impl::mutex. `closed` is set when the queue is full, and the
  // stream's writer ends the response once it sees it.
  std::deque<std::string> queue;
  bool closed = false;
};

// One call waiting for its reply.
struct PendingCall {
  // Has a lock of its own, so a command's reply does not contend with event publishing. The
  // waiting request and the reply sink share ownership, so a reply that comes after the request
  // gave up still has somewhere to land.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ipc::Reply> reply;
};

}  // namespace

struct BridgeServer::Impl {
  // gate_limits() runs while `server` is being initialized and reads `options`, so `deps` and
  // `options` must stay declared before `server`. Its callbacks capture `this`, which is why Impl
  // lives behind a pointer and does not move.
  Impl(BridgeDeps d, BridgeOptions o)
      : deps(std::move(d)), options(std::move(o)), server(gate_limits()) {}

  BridgeDeps deps;
  BridgeOptions options;

  GateLimits gate_limits() {
    GateLimits limits;
    limits.max_served = options.max_connections;
    limits.head_timeout = options.head_timeout;
    limits.idle_timeout = options.keep_alive;
    limits.max_requests_per_connection = kKeepAliveRequests;
    limits.max_body_bytes = options.max_body_bytes;
    // The page's calls go before anything another local process sends.
    // Only this user's own processes are served: another's connection gets not a byte.
    limits.admit = [this](int fd) {
      // A connection whose owner cannot be determined is refused like a stranger's.
      const auto owner = platform::tcp_peer_owner(fd);
      if (owner && *owner == ::geteuid()) return true;
      // Unknown owners share one key, uid_t's -1, and so are tallied together; with a 32-bit
      // unsigned uid_t the log shows 4294967295.
      refused_peer(owner.value_or(static_cast<uid_t>(-1)));
      return false;
    };
    limits.first = [this](const RequestHead& head) {
      const auto given = head.header(kSecretHeader);
      return given && same_secret(*given, secret);
    };
    // The gate's own refusal of a bridge route or a body without the secret, given before the
    // request takes a place; the gate still judges every request it passes.
    limits.refused = [this](const RequestHead& head, bool with_secret) {
      // The query is cut off before the path is judged: "/__kit?x=1" becomes "/__kit", which is
      // open. Without a '?', find() gives npos and the whole target is kept.
      const bool refused =
          !with_secret &&
          refused_without_secret(head.method, head.target.substr(0, head.target.find('?')));
      if (refused) note_refusal(Refusal::Secret);
      return refused;
    };
    limits.refusal_text = kRefusedText;
    // No page of another origin may frame the interface.
    limits.reply_headers = {{"X-Frame-Options", "DENY"}};
    limits.clock = options.clock;
    return limits;
  }

  std::string secret;
  std::string launch_code;
  bool launch_used = false;

  // What refusals write to the log: a line for the first, then a count, a line a minute at most.
  enum class Refusal { Launch, Secret, Host };
  // Separate from `mutex`: gate() lets go of that one before it notes a refusal, so the two are
  // not held together.
  std::mutex refusals_mutex;
  telemetry::RefusalTally<uid_t> refused_peers;
  std::map<Refusal, telemetry::RefusalTally<Refusal>> refusals;

  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  void refused_peer(uid_t uid) {
    std::lock_guard lock(refusals_mutex);
    // The tally counts each refusal but returns a line only when one is due, so a flood of
    // connections does not flood the log.
    if (const auto line = refused_peers.refuse(uid, now())) {
      telemetry::warn(
          kTarget,
          line->first_of_key ? "[Bridge] conexão de outro usuário recusada"
                             : "[Bridge] conexões de outro usuário recusadas",
          {{"uid", static_cast<std::int64_t>(line->key)}, {"recusadas", line->refused}});
    }
  }

  void note_refusal(Refusal kind) {
    // Indexed by the enum's value: Launch is 0, Secret 1, Host 2. A new or reordered Refusal needs
    // the same change here, and the array's size with it.
    static constexpr std::array<const char*, 3> kLines = {
        "[Bridge] endereço de abertura recusado (já usado ou inválido)",
        "[Bridge] pedido sem o segredo da ponte recusado",
        "[Bridge] pedido de outro endereço ou origem recusado"};
    std::lock_guard lock(refusals_mutex);
    if (const auto line = refusals[kind].refuse(kind, now())) {
      telemetry::warn(kTarget, kLines[static_cast<std::size_t>(kind)],
                      {{"recusadas", line->refused}});
    }
  }
  // Stays 0 until start() has bound the socket. Handlers read it without a lock, which holds
  // because it is set before the listener thread exists.
  std::uint16_t port = 0;

  GatedServer server;
  // Joinable while the server runs, which start() uses to reject a second start. It must be joined
  // before Impl is destroyed, or std::thread ends the program.
  std::thread listener;

  mutable std::mutex mutex;  // streams, calls, launch_used
  // Event streams and held calls wait on this one condition for different reasons, so it is
  // signalled with notify_all; notify_one could wake a waiter that has nothing to do.
  std::condition_variable changed;
  // Read by waiting calls under their own lock, so never behind `mutex`.
  std::atomic<bool> stopping{false};
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams;
  std::uint64_t next_stream = 1;
  // Calls between registration and reply, kept so that stop() can find and wake them.
  std::vector<std::shared_ptr<PendingCall>> calls;
  // Test mode: commands whose calls wait before they run, and how many wait now.
  std::set<std::string> held_commands;
  std::map<std::string, std::size_t> held_waiting;

  std::vector<std::string> allowed_hosts() const {
    return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  }

  bool host_allowed(const httplib::Request& req) const {
    const auto host = req.get_header_value("Host");
    for (const auto& allowed : allowed_hosts()) {
      if (host == allowed) return true;
    }
    return false;
  }
  bool origin_allowed(const httplib::Request& req) const {
    // Browsers leave Origin out of ordinary page loads, so its absence is accepted. When present
    // it must be one of this server's own, and the literal "null" of a sandboxed page fails.
    if (!req.has_header("Origin")) return true;
    const auto origin = req.get_header_value("Origin");
    for (const auto& allowed : allowed_hosts()) {
      if (origin == "http://" + allowed) return true;
    }
    return false;
  }
  // Only as a header: a cookie would reach this bridge from a page of any other local port.
  bool has_secret(const httplib::Request& req) const {
    const std::string name(kSecretHeader);
    return req.has_header(name.c_str()) && same_secret(req.get_header_value(name.c_str()), secret);
  }

  // The bridge's own routes; the interface's static files (the kit page among them) are open,
  // since a page cannot add a header to its own loading.
  static bool needs_secret(std::string_view path) {
    // "/__ipc" and "/__events" need the secret; "/", "/index.html" and exactly "/__kit" do not,
    // while "/__kit/x" does.
    return path.starts_with("/__") && path != "/__kit";
  }

  // Without the secret only the interface's files can be had, and they take no body.
  static bool refused_without_secret(std::string_view method, std::string_view path) {
    // So GET "/" is open but POST "/" is not. The gate's early refusal and gate() both use this
    // rule, which keeps their answers the same.
    return needs_secret(path) || (method != "GET" && method != "HEAD");
  }

  // A refused request ends its connection: what it sent after its head is never read as a
  // request of its own.
  static httplib::Server::HandlerResponse refuse(httplib::Response& res) {
    text_reply(res, 403, kRefusedText);
    GatedServer::close_after_reply(res);
    return httplib::Server::HandlerResponse::Handled;
  }

  // The gate every request passes first.
  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    // Checked before the launch code, so a request under a foreign host or origin can neither use
    // the code up nor receive the secret.
    if (!host_allowed(req) || !origin_allowed(req)) {
      note_refusal(Refusal::Host);
      return refuse(res);
    }
    // Comes before the secret check because a browser opening the printed link has no secret yet.
    if (req.method == "GET" && req.has_param(std::string(kLaunchParam).c_str())) {
      const auto code = req.get_param_value(std::string(kLaunchParam).c_str());
      bool accepted = false;
      {
        // Testing and setting the flag under one lock lets just one of two simultaneous requests
        // win. A wrong code leaves the flag alone, so the real link still works afterwards.
        std::lock_guard lock(mutex);
        accepted = !launch_used && same_secret(code, launch_code);
        if (accepted) launch_used = true;
      }
      if (!accepted) {
        note_refusal(Refusal::Launch);
        return refuse(res);
      }
      // No address ever holds the secret, so no history keeps it: this page leaves it in the
      // tab's storage and takes the interface's own address in place of its own.
      const auto nonce = shared::random_hex(16);
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("X-Content-Type-Options", "nosniff");
      // The page may run the one script carrying this nonce and load nothing else; a nonce that
      // differs from the script's would leave the tab on a blank page.
      res.set_header(
          "Content-Security-Policy",
          fmt::format("default-src 'none'; script-src 'nonce-{}'; frame-ancestors 'none'", nonce));
      res.set_content(launch_page(secret, nonce), "text/html; charset=utf-8");
      // Handled ends the request here, while Unhandled at the end of this method lets the library
      // go on to the routes.
      return httplib::Server::HandlerResponse::Handled;
    }
    if (refused_without_secret(req.method, req.path) && !has_secret(req)) {
      note_refusal(Refusal::Secret);
      return refuse(res);
    }
    // Set ahead of routing, so the replies of the routes carry them too.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    // Lowercased because encoding names are case-insensitive. With no header the string is empty
    // and brotli passthrough stays off.
    const auto accept = shared::to_lower_ascii(req.get_header_value("Accept-Encoding"));
    const bool brotli = accept.find("br") != std::string::npos;
    // Shared because the library calls the content provider after this method has returned; the
    // lambda's copy keeps the body alive until the last byte is written.
    auto asset = std::make_shared<context::AssetResponse>(
        deps.assets->serve(req.target, context::ServeOptions{.brotli_passthrough = brotli}));
    res.status = asset->status;
    // Other statuses go out with no body or headers from the asset.
    if (asset->status != 200) return;
    if (asset->content_encoding) res.set_header("Content-Encoding", *asset->content_encoding);
    if (asset->content_security_policy) {
      res.set_header("Content-Security-Policy", *asset->content_security_policy);
    }
    // A provider with a length is sent as it is: the server never compresses it a second time.
    const auto size = asset->body.size();
    res.set_content_provider(
        size, asset->mime,
        [asset](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(asset->body.data() + offset, length);
        });
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    // Parses the call, hands it to the commands and plugins with a sink, then blocks this
    // request's thread until the sink is called or the bridge stops. A body that does not parse
    // gets 400, and a stop gets 503.
    auto call = shell::parse_ipc_call(req.body);
    if (!call) {
      json_reply(res, 400, shell::error_envelope(call.error()));
      return;
    }
    // Held before the call is registered in `calls`, so stop() wakes it through `changed` instead.
    if (options.test_mode && !wait_while_held(call->cmd)) {
      json_reply(res, 503, shell::error_envelope("bridge stopping"));
      return;
    }
    auto pending = std::make_shared<PendingCall>();
    {
      std::lock_guard lock(mutex);
      // stop() sets the flag under the same lock, so a call either sees it here or is already in
      // `calls` when stop() goes through them; none is left waiting unnoticed.
      if (stopping) {
        json_reply(res, 503, shell::error_envelope("bridge stopping"));
        return;
      }
      calls.push_back(pending);
    }
    // May run inside route_ipc_call or later on another thread, and works for both since no lock
    // is held while routing. The first reply counts and later ones are ignored.
    ipc::ReplySink sink = [pending](ipc::Reply reply) {
      std::lock_guard lock(pending->mutex);
      if (!pending->reply) pending->reply = std::move(reply);
      pending->done.notify_all();
    };
    {
      // The calling page's id is in scope just for the routing, not for the wait below.
      ipc::CallerScope caller(tab_of(req));
      shell::route_ipc_call({deps.commands, deps.plugins}, std::move(*call), req.body, sink);
    }

    std::optional<ipc::Reply> reply;
    {
      std::unique_lock lock(pending->mutex);
      // No time limit: a command answers when it is done (exit_app never does).
      pending->done.wait(lock, [&] { return pending->reply.has_value() || stopping.load(); });
      // A reply that arrived along with the stop is still delivered; the 503 below is for calls
      // that have none.
      reply = pending->reply;
    }
    {
      std::lock_guard lock(mutex);
      std::erase(calls, pending);
    }
    if (!reply) {
      json_reply(res, 503, shell::error_envelope("bridge stopping"));
      return;
    }
    // Status 200 means the command replied, whatever it said; the envelope carries the outcome.
    json_reply(res, 200, shell::reply_envelope(*reply));
  }

  // Registers a stream, fills it with the waiting dialogs and leaves a provider that the library
  // calls repeatedly. publish() adds to the queue, the provider empties it onto the socket, and
  // the release callback removes the stream when the response ends.
  void handle_events(httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        res.status = 503;
        return;
      }
      id = next_stream++;
      // Tells the browser to reconnect 1000 ms after a lost connection. Being queued already, it
      // also makes the first write happen at once instead of after a ping interval.
      stream->queue.push_back("retry: 1000\n\n");
      // Registered before the waiting dialogs are read, so events published in between reach this
      // stream as well.
      streams.emplace(id, stream);
    }
    // A page that connects late still sees the dialogs that wait for it.
    if (deps.dialogs && deps.dialogs->mode() == DialogBroker::Mode::Page) {
      for (const auto& request : deps.dialogs->pending()) {
        // queue_on() takes `mutex`, which is not recursive, so it must not be held here.
        queue_on(*stream, event_message("shell:dialog", request.to_json()));
      }
    }
    // Asks a reverse proxy that honours this header to pass events on without buffering them.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(mutex);
            // Returns on a message, a close or a stop, or after event_ping with nothing to send.
            changed.wait_for(lock, options.event_ping,
                             [&] { return stopping || stream->closed || !stream->queue.empty(); });
            // A closed stream ends without sending what was still queued.
            if (stopping || stream->closed) {
              lock.unlock();
              sink.done();
              return true;
            }
            // Takes the whole queue at once so the writes below happen without the lock; a slow
            // reader then holds up neither publish() nor the other streams.
            batch.swap(stream->queue);
          }
          // A line starting with a colon is a comment that the browser's EventSource ignores.
          // Writing it keeps the connection in use and shows when the page has gone.
          if (batch.empty()) batch.push_back(": ping\n\n");
          for (const auto& message : batch) {
            // Returning false tells the library that the connection is lost, which ends the
            // stream.
            if (!sink.write(message.data(), message.size())) return false;
          }
          return true;
        },
        [this, id](bool) {
          // Runs when the response is over, finished or broken, and stops publish() from queueing
          // for a reader that is gone.
          std::lock_guard lock(mutex);
          streams.erase(id);
          changed.notify_all();
        });
  }

  static std::string event_message(std::string_view event, const nlohmann::ordered_json& payload) {
    const nlohmann::ordered_json data{{"event", std::string(event)}, {"payload", payload}};
    // The blank line ends the message. The JSON has to stay on one line, since a raw newline would
    // cut the data field short.
    return "data: " + shared::dump_json(data) + "\n\n";
  }

  void queue_on(Stream& stream, std::string message) {
    std::lock_guard lock(mutex);
    // With 10000 messages already waiting, the new one is not queued and the stream is marked for
    // closing.
    if (stream.queue.size() >= kMaxQueuedEvents) {
      stream.closed = true;
    } else {
      stream.queue.push_back(std::move(message));
    }
    changed.notify_all();
  }

  void publish(std::string_view event, const nlohmann::ordered_json& payload) {
    // Serialized once and before locking, then copied into each stream's queue.
    const auto message = event_message(event, payload);
    std::lock_guard lock(mutex);
    for (auto& [id, stream] : streams) {
      if (stream->queue.size() >= kMaxQueuedEvents) {
        // Only marked here, because the stream's own provider must end the response; its release
        // callback then erases the entry.
        stream->closed = true;
        telemetry::warn(kTarget, "[Bridge] fluxo de eventos parado descartado", {{"stream", id}});
      } else {
        stream->queue.push_back(message);
      }
    }
    changed.notify_all();
  }

  // A held command's call waits here, before it reaches the dispatcher, until it is released.
  bool wait_while_held(const std::string& cmd) {
    // Returns true when the call may go on and false when the bridge is stopping. The wait gives
    // up the lock, which is what lets the release route change held_commands.
    std::unique_lock lock(mutex);
    if (!held_commands.contains(cmd)) return true;
    ++held_waiting[cmd];
    changed.notify_all();
    changed.wait(lock, [&] { return stopping.load() || !held_commands.contains(cmd); });
    // Dropping the entry at zero leaves in the map just the commands that have calls waiting.
    if (--held_waiting[cmd] == 0) held_waiting.erase(cmd);
    return !stopping.load();
  }

  // Serves both the hold and the release route. Holding a command twice or releasing one that is
  // not held changes nothing and still answers ok.
  void handle_hold(const httplib::Request& req, httplib::Response& res, bool hold) {
    auto body = shared::parse_strict(req.body);
    if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string()) {
      json_reply(res, 400, shell::error_envelope("a held command is {cmd}"));
      return;
    }
    {
      std::lock_guard lock(mutex);
      const auto cmd = (*body)["cmd"].get<std::string>();
      if (hold) {
        held_commands.insert(cmd);
      } else {
        held_commands.erase(cmd);
      }
      // After a release this wakes the waiting calls, each of which checks again whether its own
      // command is still held.
      changed.notify_all();
    }
    json_reply(res, 200, R"({"ok":true,"value":null})");
  }

  void handle_dialog_answer(const httplib::Request& req, httplib::Response& res) {
    if (!deps.dialogs) {
      json_reply(res, 409, shell::error_envelope("no dialog is waiting for an answer"));
      return;
    }
    auto body = shared::parse_strict(req.body);
    // The id must be a non-negative JSON integer: -1, 1.5 and "1" all get 400, before the broker
    // is asked.
    if (!body || !body->is_object() || !body->contains("id") ||
        !(*body)["id"].is_number_unsigned() || !body->contains("answer")) {
      json_reply(res, 400, shell::error_envelope("a dialog answer is {id, answer}"));
      return;
    }
    auto done = deps.dialogs->answer((*body)["id"].get<std::uint64_t>(), (*body)["answer"]);
    if (!done) {
      json_reply(res, 409, shell::error_envelope(done.error()));
      return;
    }
    json_reply(res, 200, R"({"ok":true,"value":null})");
  }

  // These paths begin with "/__", so gate() demands the secret for them too.
  void add_test_routes() {
    server.Post("/__test/emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = shared::parse_strict(req.body);
      if (!body || !body->is_object() || !body->contains("event") ||
          !(*body)["event"].is_string()) {
        json_reply(res, 400, shell::error_envelope("an injected event is {event, payload}"));
        return;
      }
      // An event without a payload is sent with null.
      const nlohmann::ordered_json payload =
          body->contains("payload") ? nlohmann::ordered_json((*body)["payload"]) : nullptr;
      // Sent through the shell rather than publish(), so an injected event takes the path of a
      // real one and also reaches the shell's other listeners.
      auto sent = deps.app->emit((*body)["event"].get<std::string>(), payload);
      if (!sent) {
        json_reply(res, 500, shell::error_envelope(sent.error()));
        return;
      }
      json_reply(res, 200, R"({"ok":true,"value":null})");
    });
    server.Post("/__test/drop", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = shared::parse_strict(req.body);
      // The "missing" error just gives both branches one type; the reply below has its own
      // wording.
      auto paths = body && body->is_object() && body->contains("paths")
                       ? shared::read_value<std::vector<std::string>>((*body)["paths"])
                       : std::unexpected(std::string("missing"));
      if (!paths) {
        json_reply(res, 400, shell::error_envelope("dropped files are {paths: [...]}"));
        return;
      }
      deps.app->emit("shell:file-drop", {{"paths", *paths}});
      json_reply(res, 200, R"({"ok":true,"value":null})");
    });
    server.Post("/__test/dialog", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = shared::parse_strict(req.body);
      const auto kind =
          body && body->is_object() && body->contains("kind") && (*body)["kind"].is_string()
              ? dialog_kind_from_name((*body)["kind"].get<std::string>())
              : std::nullopt;
      // A kind is found only in a body that is an object, so reading body again after this test is
      // valid.
      if (!kind || !body->contains("answer")) {
        json_reply(res, 400,
                   shell::error_envelope("a scripted answer is {kind: ask|open|folder, answer}"));
        return;
      }
      auto done = deps.dialogs->script(*kind, (*body)["answer"]);
      if (!done) {
        json_reply(res, 400, shell::error_envelope(done.error()));
        return;
      }
      json_reply(res, 200, R"({"ok":true,"value":null})");
    });
    server.Post("/__test/hold", [this](const httplib::Request& req, httplib::Response& res) {
      handle_hold(req, res, true);
    });
    server.Post("/__test/release", [this](const httplib::Request& req, httplib::Response& res) {
      handle_hold(req, res, false);
    });
    server.Get("/__test/state", [this](const httplib::Request&, httplib::Response& res) {
      nlohmann::ordered_json pending = nlohmann::ordered_json::array();
      // The broker is asked before `mutex` is taken, so its calls never run under that lock.
      for (const auto& d : deps.dialogs->pending()) pending.push_back(d.to_json());
      nlohmann::ordered_json shown = nlohmann::ordered_json::array();
      for (const auto& d : deps.dialogs->shown()) shown.push_back(d.to_json());
      std::size_t open_streams = 0;
      nlohmann::ordered_json held = nlohmann::ordered_json::object();
      {
        std::lock_guard lock(mutex);
        open_streams = streams.size();
        for (const auto& cmd : held_commands) {
          const auto waiting = held_waiting.find(cmd);
          // A held command that no call has reached yet is listed with 0, so a test can poll until
          // its call arrives.
          held[cmd] = waiting == held_waiting.end() ? 0 : waiting->second;
        }
      }
      const nlohmann::ordered_json state{
          {"event_streams", open_streams},
          {"pending_dialogs", std::move(pending)},
          {"dialogs", std::move(shown)},
          {"opened", deps.opened ? deps.opened() : nlohmann::ordered_json::array()},
          {"held_calls", std::move(held)}};
      json_reply(res, 200, shared::dump_json(state));
    });
  }

  void add_routes() {
    // SO_REUSEADDR lets the kept port be bound again while connections of the previous run are
    // still closing.
    server.set_socket_options([](int fd) {
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      // Accepted sockets inherit it: a reply's head and body never wait for a delayed ACK.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    });
    // The same values as in gate_limits(), so the library and the gate apply equal limits.
    server.set_payload_max_length(options.max_body_bytes);
    server.set_keep_alive_timeout(options.keep_alive.count());
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return gate(req, res); });
    server.Post("/__ipc", [this](const httplib::Request& req, httplib::Response& res) {
      handle_ipc(req, res);
    });
    server.Get("/__events",
               [this](const httplib::Request&, httplib::Response& res) { handle_events(res); });
    server.Post("/__dialog", [this](const httplib::Request& req, httplib::Response& res) {
      handle_dialog_answer(req, res);
    });
    // Routes are tried in the order they were added. The test routes and "/__kit" must precede the
    // "/__" pattern, or GET "/__test/state" would answer 404, and the pattern must precede the
    // final ".*".
    if (options.test_mode) add_test_routes();
    // The interface's own widget page of kit builds shares the prefix; it is the entry page.
    server.Get("/__kit", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
    // Nothing of the bridge's own falls through to the entry page.
    server.Get(R"(/__.*)", [](const httplib::Request&, httplib::Response& res) {
      text_reply(res, 404, "not found");
    });
    server.Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      serve_asset(req, res);
    });
  }
};

BridgeServer::BridgeServer(BridgeDeps deps, BridgeOptions options)
    : impl_(std::make_unique<Impl>(std::move(deps), std::move(options))) {
  // An empty option asks for a fresh random value, so a link or secret of one run does not open
  // the next.
  impl_->secret = impl_->options.secret.empty() ? shared::random_hex(32) : impl_->options.secret;
  impl_->launch_code =
      impl_->options.launch_code.empty() ? shared::random_hex(16) : impl_->options.launch_code;
  secret_ = impl_->secret;
  impl_->add_routes();
}

BridgeServer::~BridgeServer() { stop(); }

std::expected<void, std::string> BridgeServer::start(std::uint16_t port) {
  auto& impl = *impl_;
  if (impl.listener.joinable()) return std::unexpected(std::string("bridge already running"));
  // A failed open leaves `listener` unstarted, so start() can be called again with another port,
  // as start_on_stable_port() does.
  if (!impl.server.open("127.0.0.1", port, kListenBacklog)) {
    return std::unexpected(fmt::format("não foi possível escutar em 127.0.0.1:{}", port));
  }
  // The address the socket really got, not the one asked for.
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(impl.server.listening_socket(), reinterpret_cast<sockaddr*>(&bound), &length) !=
          0 ||
      bound.sin_family != AF_INET || ntohl(bound.sin_addr.s_addr) != INADDR_LOOPBACK) {
    // A loop told to stop before it starts only closes the socket.
    impl.server.stop_serving();
    impl.server.serve();
    return std::unexpected(std::string("a ponte não ficou restrita a 127.0.0.1"));
  }
  // When port 0 was asked for, this is the port the system chose. It must be set before the thread
  // starts, since the host check compares with it.
  impl.port = ntohs(bound.sin_port);
  port_ = impl.port;
  // Holding a reference is enough because stop(), which the destructor calls, joins this thread
  // before Impl goes away.
  impl.listener = std::thread([&impl] { impl.server.serve(); });
  telemetry::info(kTarget, "[Bridge] interface servida em loopback", {{"port", port_}});
  return {};
}

// Sets the flag, wakes everything that waits, closes the dialogs and then ends the serving loop.
// Joining first could block for good on a command that never replies. A second call finds no
// thread to join, so calling it before destruction is fine.
void BridgeServer::stop() {
  auto& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    impl.changed.notify_all();
    for (const auto& call : impl.calls) {
      // Taking the call's lock before notifying closes the gap between its check of `stopping` and
      // its sleep, in which the wake-up would be lost. The order is `mutex` first, then the
      // call's; handle_ipc never holds both.
      std::lock_guard call_lock(call->mutex);
      call->done.notify_all();
    }
  }
  // Closed after `mutex` is released, so whatever the broker wakes can take that lock.
  if (impl.deps.dialogs) impl.deps.dialogs->close();
  gate().stop_serving();
  if (impl.listener.joinable()) impl.listener.join();
}

// Uses the numeric address and not "localhost": to a browser the two are different origins with
// separate storage.
std::string BridgeServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string BridgeServer::launch_url() const {
  // Keeps returning the same address after the code was used, though by then it is refused.
  return fmt::format("{}/?{}={}", origin(), kLaunchParam, impl_->launch_code);
}

void BridgeServer::publish(const std::string& event, const nlohmann::ordered_json& payload) {
  impl_->publish(event, payload);
}

GatedServer& BridgeServer::gate() const { return impl_->server; }

std::size_t BridgeServer::open_streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams.size();
}

std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& data_dir,
                                              const platform::FileSystem& fs) {
  const auto read = platform::read_file(fs, (data_dir / kPortFile).string());
  if (!read || read->empty()) return std::nullopt;
  // Only the first line counts; without a newline find() gives npos and the whole text is taken.
  const std::string_view text = std::string_view(*read).substr(0, read->find('\n'));
  const auto trimmed = shared::trim_whitespace(text);
  // Five digits reach 99999 at most, so the sum below cannot overflow. "8080" gives 8080, while
  // "70000" passes here and fails the range test.
  if (trimmed.empty() || trimmed.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // 0 is not a port to keep, since start() would take it as any free port.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Writes a side file and renames it over the real one, so a reader finds either the old port or
// the new one and never half a number.
std::expected<void, std::string> write_bridge_port(const std::filesystem::path& data_dir,
                                                   std::uint16_t port,
                                                   const platform::FileSystem& fs) {
  const auto path = data_dir / kPortFile;
  const auto partial = data_dir / (std::string(kPortFile) + ".part");
  // O_TRUNC clears what an earlier failed attempt may have left in the side file.
  const auto fd = fs.open(partial.string(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const bool written = fd && platform::write_all(fs, *fd, fmt::format("{}\n", port)).has_value();
  // Closed whether or not the write worked, and before the rename.
  if (fd) ::close(*fd);
  if (!written) return std::unexpected(fmt::format("não foi possível gravar {}", path.string()));
  if (auto moved = fs.rename(partial.string(), path.string()); !moved) {
    return std::unexpected(fmt::format("não foi possível gravar {}: {}", path.string(),
                                       std::generic_category().message(moved.error())));
  }
  return {};
}

std::expected<void, std::string> start_on_stable_port(BridgeServer& server,
                                                      const std::filesystem::path& data_dir,
                                                      std::optional<std::uint16_t> requested,
                                                      std::optional<std::uint16_t>* taken) {
  // An explicitly requested port neither reads nor changes the kept one, and failing to bind it is
  // an error with no fallback.
  if (requested) return server.start(*requested);
  const auto kept = read_bridge_port(data_dir);
  if (kept) {
    if (server.start(*kept)) return {};
    // The page's origin changes with the port, and its local storage with it.
    telemetry::warn(
        kTarget, "[Bridge] porta guardada ocupada; usando outra (a interface perde o que guardou)",
        {{"port", *kept}});
    // Handed back so the caller can warn that the old address no longer leads here.
    if (taken != nullptr) *taken = *kept;
  }
  if (auto started = server.start(0); !started) return started;
  // Stored only when a new port was chosen. A failure is just logged because the server is already
  // running; the next start then cannot count on this port.
  if (auto kept_now = write_bridge_port(data_dir, server.port()); !kept_now) {
    telemetry::warn(kTarget, "[Bridge] porta não guardada",
                    {telemetry::error_field("error", kept_now.error())});
  }
  return {};
}

}  // namespace tovrel::main::bridge
