#pragma once
// The bridge's HTTP server with an accept loop of its own. Any local process can connect, so
// what a connection costs before it is worth serving is bounded here: one thread polls the
// listening socket and every connection that is not being answered, and reads each request
// head whole (request line to blank line) under one deadline and one size cap. Only a request
// with a complete head takes a place (at most `max_served` are answered at once), and only
// while it is answered: between requests a kept-alive connection goes back to the loop. Ready
// requests wait in a queue for a few kept threads that answer them; one more is started only
// when all are busy, never one per request. Heads the `first` test accepts are served before the
// others, which share the places left, oldest first. Routing and replies stay the library's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <httplib.h>

#include "main/bridge/request_head.hpp"
#include "runtime/clock.hpp"

namespace tovrel::main::bridge {

namespace detail {
struct GateCounts;
}  // namespace detail

struct GateLimits {
  std::size_t max_served = 64;
  // Connections not being answered; beyond it the least useful one goes (one that lingers
  // after a refusal, then an idle kept-alive one, then the oldest still reading its head).
  std::size_t max_pending = 1024;
  // For the whole head, from accept or from the end of the previous reply.
  std::chrono::milliseconds head_timeout{10000};
  // A kept-alive connection that starts no next request by then is closed.
  std::chrono::milliseconds idle_timeout{5000};
  HeadLimits head;
  // What the waiting connections may hold together; beyond it the one holding most goes.
  std::size_t max_buffered_bytes = 8 * 1024 * 1024;
  std::size_t max_requests_per_connection = 100;
  // A body announced longer than this is refused (413) at its head, never read.
  std::size_t max_body_bytes = SIZE_MAX;
  // Asked of every accepted connection before a byte of it is read; one it refuses is closed
  // unanswered.
  std::function<bool(int fd)> admit;
  // Served before all other requests.
  std::function<bool(const RequestHead&)> first;
  // Heads (and whether `first` took them) the loop refuses itself, with a 403 of
  // `refusal_text` and no place: what a handler would refuse anyway, answered at no cost.
  std::function<bool(const RequestHead&, bool first)> refused;
  std::string refusal_text;
  // On every reply, the loop's own refusals included.
  httplib::Headers reply_headers;
  // Empty: the steady clock. Tests move an injected one on.
  runtime::MonotonicClock clock;
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(GateLimits limits);
  ~GatedServer() override;

  // Binds and listens with `backlog`; the socket options set on the server apply.
  bool open(const std::string& host, int port, int backlog);
  int listening_socket() const { return svr_sock_; }
  // The accept loop, until stop_serving(); on its way out it closes the connections not being
  // answered and the listening socket, and waits for the answered ones to end.
  void serve();
  // Ends serve(): requests being answered end once their reply is written.
  void stop_serving();

  // For a handler: the connection of the request being answered on this thread is closed once
  // this reply is written (a refusal, whose unread body must never pass for a request).
  static void close_after_reply(httplib::Response& res);

  // For the tests: defined in tests/support/main, never in the program.
  std::size_t served() const;   // requests handed over and not yet answered
  std::size_t pending() const;  // connections in the loop: reading a head, waiting, or idle

  struct Shared;

 private:
  class Connection;
  struct Job;
  class Loop;

  // The counts of the shared state, which the end of serve() and the tests' support read.
  const detail::GateCounts& counts() const;
  // Answers with `lock` (of the server's shared state) let go; returns holding it.
  void answer(Job job, std::unique_lock<std::mutex>& lock);
  // An answering thread: takes queued jobs until the server stops or enough others are idle.
  void answer_requests(std::uint64_t id);
  void prime_library();

  GateLimits limits_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tovrel::main::bridge
