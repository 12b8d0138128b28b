#pragma once
// The bridge's HTTP server with an accept loop of its own. The library gives every accepted
// connection a thread at once and keeps one that holds half a request line until its read
// times out, so a flood of idle connections grew a thread each. Here one thread polls the
// listening socket and every connection not yet served: a connection gets a thread only once
// it has sent a valid request line; at most `max_served` are served at once, and the others
// wait, without a thread, for a free place; one that sends no valid line in time, or garbage,
// is closed. Routing, keep-alive and replies stay the library's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

#include "runtime/clock.hpp"

namespace tovrel::main::bridge {

struct GateLimits {
  std::size_t max_served = 64;
  // Accepted and not yet served; beyond it the oldest connection without a request line goes.
  std::size_t max_pending = 1024;
  std::chrono::milliseconds request_line_timeout{5000};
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
  // The accept loop, until stop_serving(); on its way out it closes the connections not yet
  // served and the listening socket, and waits for the served ones to end.
  void serve();
  // Ends serve(): served connections end once their reply is written.
  void stop_serving();

  std::size_t served() const;   // connections with a thread
  std::size_t pending() const;  // accepted, waiting for a request line or a place

  struct Shared;

 private:
  class Connection;
  struct Pending;
  class Loop;

  void run_connection(int fd, std::string head);

  GateLimits limits_;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tovrel::main::bridge
