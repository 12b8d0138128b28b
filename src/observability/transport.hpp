#pragma once
// Delivery of error-report envelopes: the DSN, the HTTP transport (libcurl, or a test double)
// and the sender thread with its bounded queue and the service's rate limits.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::observability {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;  // with ":port" when one was given
  std::string path;  // prefix before the project id, "" or "/sub"
  std::string project_id;
  std::string original;

  std::string envelope_url() const;  // <scheme>://<host><path>/api/<project>/envelope/
  std::string auth_header() const;   // value of X-Sentry-Auth
};

// The DSN form <scheme>://<key>[:<secret>]@<host>[:<port>][/<path>]/<project>.
std::expected<Dsn, std::string> parse_dsn(const std::string& text);

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> retry_after;  // the Retry-After header, as received
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A stop request aborts the transfer in flight.
  virtual std::expected<HttpResponse, std::string> post(const HttpRequest& request,
                                                        std::stop_token stop) = 0;
};

// POSTs with libcurl: one easy handle per transfer, one shared connection cache per transport;
// a transfer checks the stop token while it runs and aborts when it is set.
std::shared_ptr<Transport> make_curl_transport(std::chrono::milliseconds timeout);

struct SenderSettings {
  std::size_t queue_capacity = 100;
  // Wait when a 429 names no Retry-After.
  std::chrono::milliseconds default_retry_after = std::chrono::seconds(60);
  // Length of one Retry-After second (shortened by tests).
  std::chrono::milliseconds retry_after_second = std::chrono::seconds(1);
  bool debug = false;  // diagnostic lines on standard error
};

// The longest pause a Retry-After can ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter = std::chrono::hours(24);

// Parses a Retry-After value: delay-seconds or an HTTP date, at most kMaxRetryAfter (a number
// too large for any integer counts as that); nothing when unusable.
std::optional<std::chrono::seconds> parse_retry_after(const std::string& value,
                                                      std::chrono::system_clock::time_point now);

// Decides on the sender thread, right before its envelope would be sent, whether it is sent.
using DeliveryGate = std::function<bool()>;

// One thread drains a bounded queue of envelopes; `enqueue` never blocks and drops when full.
// After a 429 nothing is sent until the service's delay has passed; queued envelopes wait.
// Destroying the sender never waits: the thread is told to stop, aborts a transfer in flight
// and ends on its own.
class Sender {
 public:
  Sender(std::shared_ptr<Transport> transport, std::string url, std::string auth,
         SenderSettings settings);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // `gate`, when given, runs on the sender thread first; false drops the envelope.
  bool enqueue(std::string envelope, DeliveryGate gate = {});
  // Waits until the queue is empty and nothing is in flight; false on time-out.
  bool flush(std::chrono::milliseconds timeout);
  std::size_t dropped() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state, std::stop_token stop);

  std::shared_ptr<State> state_;
};

}  // namespace tovrel::observability
