#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (plain or TLS), one thread per connection. Written for the
// fake service rather than taken from a library server because the fake must see headers in
// their order, know which connection a request came on, stream request bodies, and be able to
// stop reading a request or cut a reply and close without answering.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tovrel::fake::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
std::string_view reason_phrase(int status);
// %XX decoding; '+' is kept, as paths do.
std::string percent_decode(std::string_view text);
// A query-string component: '+' is a blank, as browsers write it, then %XX decoding.
std::string query_decode(std::string_view text);
std::string percent_encode_path(std::string_view text);  // keeps '/' and unreserved bytes

struct Request {
  std::uint64_t connection = 0;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // before '?', still percent-encoded
  std::string query;   // after '?', without it
  std::string version;
  HeaderList headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  bool keep_alive = true;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// The request body, read on demand. Reading past the declared end answers 0.
class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes; 0 at the end of the body; -1 when the peer closed or sent garbage before the
  // declared end.
  virtual std::ptrdiff_t read(char* buffer, std::size_t n) = 0;
  // True once the whole declared body has been read.
  virtual bool complete() const = 0;
  virtual std::uint64_t received() const = 0;
  // Reads everything up to `limit` bytes into `out`; false when the body is cut or too long.
  bool read_all(std::string& out, std::size_t limit);
};

struct Response {
  int status = 200;
  HeaderList headers;  // written in order; Content-Length is added unless present
  std::string body;
  std::optional<std::size_t> cut_after;  // send the head and this many body bytes, then close
  bool stall_after_head = false;  // send the head, then nothing until the peer or stop() ends it
  bool drop = false;              // close the connection without any reply
  bool close = false;             // close the connection after this reply
};

using Handler = std::function<Response(const Request&, Body&)>;

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and [::1] on one `port` (0: a port free on both), so that "localhost"
  // resolves to no address another local user could take; [::1] is left out only where the
  // machine has no IPv6. Accepting once this returns.
  std::expected<void, std::string> start(std::uint16_t port, const TlsIdentity* tls);
  // Closes the listener and every connection at once and waits for their threads.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  std::expected<void, std::string> bind_loopback(std::uint16_t port);
  void accept_loop();
  void serve(std::uint64_t id, int fd);
  void reap_finished();

  Handler handler_;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int listen6_fd_ = -1;      // [::1]; -1 without IPv6
  bool retry_port_ = false;  // the last free port was taken on [::1]
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::pair<int, std::thread>> connections_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tovrel::fake::http
