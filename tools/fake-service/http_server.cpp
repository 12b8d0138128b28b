/*
 * Serves HTTP/1.x on the loopback addresses, with optional TLS, and passes each parsed request to
 * the handler given to Server. start() opens the listeners and an accept thread, which gives every
 * accepted socket a thread of its own running serve(). That loop reads a head with read_head(),
 * lets the handler pull the body through a BodyReader, then writes the reply and either keeps the
 * connection or ends it. A Response can also ask for a broken exchange: no reply, a head alone, or
 * a body cut short. mutex_ guards connections_ and finished_, which the accept thread, the
 * connection threads and stop() share, while stopping_ tells the loops to end.
 */
#include "fake-service/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tovrel::fake::http {
namespace {

// Limit in bytes for one request head, request line and headers together. The trailers of a
// chunked body are held to it line by line.
constexpr std::size_t kMaxHead = 64 * 1024;
// Applies to each single receive or send, not to a whole request, so a slow but steady transfer
// may take longer than this.
constexpr int kSocketTimeoutSecs = 300;

// ASCII only and independent of the locale, as header names need; bytes of UTF-8 text pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result points into `s`, so the caller's string must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 marks a character that is no hex digit; the callers test for it before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first header of that name wins when it is repeated.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status outside the table still gets a phrase, so the status line stays well formed.
    default: return "Unknown";
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands. "%41" gives 4 * 16 + 1 = 65,
    // "A", while "%4" and "%zz" stay unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string query_decode(std::string_view text) {
  std::string spaced(text);
  // Plus signs must go before the percent decoding, or an encoded plus would turn into a space
  // too: "a+b%2Bc" becomes "a b+c".
  std::ranges::replace(spaced, '+', ' ');
  return percent_decode(spaced);
}

std::string percent_encode_path(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because the shift and the table index below need 0 to 255. The byte 0xC3 gives
  // digits 12 and 3, so "%C3"; a negative char would index outside kDigits.
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  return out;
}

// Appends to `out`, so bytes it already holds count toward `limit`. False means a broken body or
// one over the limit; `out` then keeps what was read before that point.
bool Body::read_all(std::string& out, std::size_t limit) {
  char buffer[16 * 1024];
  while (true) {
    const auto n = read(buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// One accepted socket, with optional TLS and a read buffer for the request head.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;
  // Index of the first unread byte in `buffer`; the bytes before it are dropped by the next
  // read_line().
  std::size_t pos = 0;

  // Frees the TLS state only. The descriptor belongs to serve(), which closes it under the
  // server's mutex.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // End of stream and errors both come back as -1, never 0, so that a 0 from BodyReader::read()
  // can only mean the end of the body.
  std::ptrdiff_t recv_raw(char* out, std::size_t n) {
    if (ssl != nullptr) {
      // SSL_read() takes an int, hence the cap at 2^30 bytes; the caller just gets a shorter read.
      const int got = SSL_read(ssl, out, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return got <= 0 ? -1 : got;
    }
    while (true) {
      const auto got = ::recv(fd, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got <= 0 ? -1 : got;
    }
  }

  bool fill() {
    char chunk[16 * 1024];
    const auto got = recv_raw(chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Up to n bytes, buffered ones first; -1 on EOF or error.
  std::ptrdiff_t read_some(char* out, std::size_t n) {
    // fill() may have read past the head into the body or the next request, so these bytes must be
    // handed out before the socket is read again.
    if (pos < buffer.size()) {
      const std::size_t take = std::min(n, buffer.size() - pos);
      std::memcpy(out, buffer.data() + pos, take);
      pos += take;
      return static_cast<std::ptrdiff_t>(take);
    }
    return recv_raw(out, n);
  }

  // A line without its CRLF (a bare LF is accepted); nullopt on EOF or when too long.
  std::optional<std::string> read_line(std::size_t limit) {
    // Dropping the consumed bytes here keeps the buffer from growing over a long keep-alive
    // connection, and lets the search below start at index 0.
    if (pos > 0) {
      buffer.erase(0, pos);
      pos = 0;
    }
    std::size_t scanned = 0;
    while (true) {
      const auto nl = buffer.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string line = buffer.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buffer.size() - pos > limit) return std::nullopt;
      // The bytes so far hold no newline, so the next search starts at the new ones instead of
      // going over the whole buffer again.
      scanned = buffer.size();
      if (!fill()) return std::nullopt;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      std::ptrdiff_t sent;
      if (ssl != nullptr) {
        sent = SSL_write(ssl, data.data(),
                         static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
        // default end the whole process.
        sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
      }
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
};

// Content-Length or chunked request body over a connection; sends "100 Continue" on the first
// read when the client asked for it.
class BodyReader final : public Body {
 public:
  // Keeps references to both arguments, so they must outlive the reader. A request with neither a
  // length nor chunks has an empty body and is complete from the start.
  BodyReader(Connection& conn, const Request& req) : conn_(conn), req_(req) {
    if (!req.chunked) remaining_ = req.content_length.value_or(0);
    if (!req.chunked && remaining_ == 0) done_ = true;
  }

  std::ptrdiff_t read(char* buffer, std::size_t n) override {
    if (failed_) return -1;
    if (done_ || n == 0) return 0;
    // Sent only once the handler really reads, so a handler can refuse a request before the client
    // uploads its body.
    if (req_.expect_continue && !continued_) {
      continued_ = true;
      if (!conn_.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return fail();
    }
    if (req_.chunked) return read_chunked(buffer, n);
    // Never asks for more than the body has left; the bytes after it belong to the next request on
    // this connection.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    const auto got = conn_.read_some(buffer, want);
    // The peer ended the stream before the declared length: the reader is now failed for good and
    // complete() stays false.
    if (got <= 0) return fail();
    remaining_ -= static_cast<std::uint64_t>(got);
    received_ += static_cast<std::uint64_t>(got);
    if (remaining_ == 0) done_ = true;
    return got;
  }

  bool complete() const override { return done_ && !failed_; }
  // Counts body bytes alone, without chunk sizes, line ends or trailers.
  std::uint64_t received() const override { return received_; }
  bool failed() const { return failed_; }
  // False only while the client may still be waiting for "100 Continue"; serve() must not try to
  // drain such a body, as the client may never send it.
  bool started() const { return continued_ || received_ > 0 || !req_.expect_continue; }

 private:
  std::ptrdiff_t fail() {
    failed_ = true;
    return -1;
  }

  // Hands out at most the rest of the current chunk per call. With a buffer of 16 and a chunk
  // headed "1A;x", the size is 26: the calls give 16 and then 10 bytes, and the third call takes
  // the line end and reads the next size line.
  std::ptrdiff_t read_chunked(char* buffer, std::size_t n) {
    if (remaining_ == 0) {
      if (in_chunk_) {
        // The data of a chunk is followed by an empty line end; anything else means the framing is
        // lost, and the body fails.
        auto crlf = conn_.read_line(16);
        if (!crlf || !crlf->empty()) return fail();
        in_chunk_ = false;
      }
      auto line = conn_.read_line(1024);
      if (!line) return fail();
      std::string_view size_text(*line);
      size_text = size_text.substr(0, size_text.find(';'));
      size_text = trim(size_text);
      if (size_text.empty()) return fail();
      std::uint64_t size = 0;
      for (char c : size_text) {
        const int v = hex_value(c);
        // Checked before multiplying by 16: a size of up to UINT64_MAX >> 4 can take one more hex
        // digit without overflow.
        if (v < 0 || size > (UINT64_MAX >> 4)) return fail();
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      if (size == 0) {
        // Trailers are read and thrown away up to the empty line, so that the next request starts
        // at the right byte.
        while (true) {  // trailers
          auto trailer = conn_.read_line(kMaxHead);
          if (!trailer) return fail();
          if (trailer->empty()) break;
        }
        done_ = true;
        return 0;
      }
      remaining_ = size;
      in_chunk_ = true;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    const auto got = conn_.read_some(buffer, want);
    if (got <= 0) return fail();
    remaining_ -= static_cast<std::uint64_t>(got);
    received_ += static_cast<std::uint64_t>(got);
    return got;
  }

  Connection& conn_;
  const Request& req_;
  // What is left of the whole body, or of the current chunk when the body is chunked.
  std::uint64_t remaining_ = 0;
  std::uint64_t received_ = 0;
  // Set from a chunk's size line until the line end after its data has been read.
  bool in_chunk_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool continued_ = false;
};

// serve() answers `bad` with 400 and `too_large` with 431; `closed` ends the connection without a
// reply.
enum class HeadResult { ok, closed, bad, too_large };

HeadResult read_head(Connection& conn, Request& req) {
  std::optional<std::string> line;
  do {  // tolerate empty lines between requests
    line = conn.read_line(kMaxHead);
    if (!line) return HeadResult::closed;
  } while (line->empty());
  std::size_t total = line->size();
  const auto sp1 = line->find(' ');
  const auto sp2 = sp1 == std::string::npos ? std::string::npos : line->find(' ', sp1 + 1);
  // Refuses a missing or empty method or target. In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and
  // 10, so the target is the 6 characters from index 4, split below into "/a" and "b=1".
  if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1) {
    return HeadResult::bad;
  }
  req.method = line->substr(0, sp1);
  req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line->substr(sp2 + 1);
  if (!req.version.starts_with("HTTP/1.")) return HeadResult::bad;
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  while (true) {
    auto header = conn.read_line(kMaxHead);
    if (!header) return HeadResult::closed;
    // The 2 stands for the line end that read_line() removed.
    total += header->size() + 2;
    if (total > kMaxHead) return HeadResult::too_large;
    if (header->empty()) break;
    const auto colon = header->find(':');
    // A line starting with a space or tab would continue the header before it; such folded headers
    // are refused, not joined.
    if (colon == std::string::npos || colon == 0 || header->front() == ' ' ||
        header->front() == '\t') {
      return HeadResult::bad;
    }
    req.headers.emplace_back(header->substr(0, colon),
                             std::string(trim(std::string_view(*header).substr(colon + 1))));
  }
  // Transfer-Encoding is looked at first: when it is present, Content-Length is not read and
  // content_length stays unset.
  if (auto te = req.header("Transfer-Encoding")) {
    if (!iequals(trim(*te), "chunked")) return HeadResult::bad;
    req.chunked = true;
  } else if (auto cl = req.header("Content-Length")) {
    std::uint64_t value = 0;
    const auto text = trim(*cl);
    if (text.empty()) return HeadResult::bad;
    for (char c : text) {
      if (c < '0' || c > '9' || value > UINT64_MAX / 10) return HeadResult::bad;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    req.content_length = value;
  }
  if (auto expect = req.header("Expect"))
    req.expect_continue = iequals(trim(*expect), "100-continue");
  const auto connection = req.header("Connection");
  // HTTP/1.0 closes unless the client asks to keep the connection; later 1.x versions keep it
  // unless the client asks to close.
  if (req.version == "HTTP/1.0") {
    req.keep_alive = connection && iequals(trim(*connection), "keep-alive");
  } else {
    req.keep_alive = !(connection && iequals(trim(*connection), "close"));
  }
  return HeadResult::ok;
}

std::string head_text(const Response& res, bool closing) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, reason_phrase(res.status));
  bool has_length = false;
  for (const auto& [name, value] : res.headers) {
    // A Content-Length set by the handler wins, even if it differs from the body's size; otherwise
    // the real size is declared.
    if (iequals(name, "Content-Length")) has_length = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!has_length) out += fmt::format("Content-Length: {}\r\n", res.body.size());
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// `message` goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The connection closes afterwards, since the start of a next request can't be found
// after a bad head.
Response plain_error(int status, std::string_view message) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json");
  res.body = fmt::format("{{\"message\":\"{}\"}}", message);
  res.close = true;
  return res;
}

}  // namespace

Server::Server(Handler handler) : handler_(std::move(handler)) {}

// The TLS context is freed only after stop() has joined the threads that create sessions from it.
Server::~Server() {
  stop();
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

namespace {

int listening_socket(int family, std::uint16_t port, int* error) {
  // Never waiting in accept(): the loop polls both listeners.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // errno is saved first because close() may change it.
  if (bound != 0 || ::listen(fd, 512) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Opens both listeners or, on an error, leaves the members for them unset. retry_port_ tells
// start() whether another free port could help, which is so only when the IPv6 side is taken.
std::expected<void, std::string> Server::bind_loopback(std::uint16_t port) {
  retry_port_ = false;
  int error = 0;
  const int v4 = listening_socket(AF_INET, port, &error);
  if (v4 < 0)
    return std::unexpected(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(error)));
  // With port 0 the system picks the number, so it is asked for here and the IPv6 listener gets
  // the same one.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto chosen = ntohs(addr.sin_port);
  const int v6 = listening_socket(AF_INET6, chosen, &error);
  // Without IPv6 no one can listen on [::1] either.
  if (v6 < 0 && error != EAFNOSUPPORT && error != EADDRNOTAVAIL) {
    ::close(v4);
    retry_port_ = error == EADDRINUSE;
    return std::unexpected(fmt::format("bind [::1]:{}: {}", chosen, std::strerror(error)));
  }
  listen_fd_ = v4;
  listen6_fd_ = v6;
  port_ = chosen;
  return {};
}

std::expected<void, std::string> Server::start(std::uint16_t port, const TlsIdentity* tls) {
  if (tls != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return std::unexpected("SSL_CTX_new failed");
    // Stored before the certificate is checked, so the destructor frees it on the failure paths
    // too.
    tls_ctx_ = ctx;
    BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references by now, and both calls accept null, so success and
    // failure share this cleanup.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return std::unexpected("TLS certificate or key not usable");
  }
  // A free port of 127.0.0.1 may be taken on [::1]: another is tried.
  constexpr int kTries = 20;
  std::string error;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto bound = bind_loopback(port);
    if (bound) break;
    error = bound.error();
    if (port != 0 || !retry_port_) return std::unexpected(error);
  }
  if (listen_fd_ < 0) return std::unexpected(error);
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

// Must not be called from a handler, since it joins that handler's own thread. Shutting the
// sockets down wakes blocked reads and writes only; a handler waiting on something else has to be
// released by its owner, or the join waits for it.
void Server::stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  // Wakes the accept thread from its endless poll(). The descriptors are closed only after the
  // join, so the loop never polls a number that has been reused.
  for (const int fd : {listen_fd_, listen6_fd_}) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (int* fd : {&listen_fd_, &listen6_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  std::vector<std::thread> threads;
  {
    // The accept thread has ended, so no connection can be added after this pass. The lock is
    // released before joining because serve() takes it on its way out.
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : connections_) {
      if (entry.first >= 0) ::shutdown(entry.first, SHUT_RDWR);
      threads.push_back(std::move(entry.second));
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard lock(mutex_);
  connections_.clear();
  finished_.clear();
}

// A connection thread can't join itself, so it leaves its id in finished_ and the accept thread
// joins it here before adding the next connection. The joins run outside the lock.
void Server::reap_finished() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto id : finished_) {
      auto it = connections_.find(id);
      if (it == connections_.end()) continue;
      threads.push_back(std::move(it->second.second));
      connections_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Server::accept_loop() {
  // Without IPv6 the second descriptor is -1, which poll() skips.
  std::array<pollfd, 2> listeners{pollfd{listen_fd_, POLLIN, 0}, pollfd{listen6_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(listeners.data(), listeners.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopping_) break;
    // Takes one connection per round; if both listeners are ready, the other is still reported by
    // the next poll().
    const auto ready = std::ranges::find_if(listeners, [](const pollfd& p) {
      return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    });
    if (ready == listeners.end()) continue;
    const int fd = ::accept4(ready->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      if (stopping_) break;
      // Out of descriptors, the waiting connection keeps the listener readable, so without this
      // pause the loop would spin until one is freed.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      break;
    }
    // The head and the body are written separately; with the default delay a small body could wait
    // for the client to acknowledge the head.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kSocketTimeoutSecs, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    reap_finished();
    // Held until the thread is stored in its entry. Even a connection that ends at once needs this
    // lock to report itself, so reap_finished() never finds an entry without its thread.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    const auto id = next_id_++;
    auto& entry = connections_[id];
    entry.first = fd;
    entry.second = std::thread([this, id, fd] { serve(id, fd); });
  }
}

void Server::serve(std::uint64_t id, int fd) {
  {
    Connection conn;
    conn.fd = fd;
    bool ok = true;
    if (tls_ctx_ != nullptr) {
      conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
      // A failed handshake, for instance when the client rejects the certificate, ends this
      // connection alone.
      ok = conn.ssl != nullptr && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
      if (!ok) ERR_clear_error();
    }
    while (ok && !stopping_) {
      Request req;
      req.connection = id;
      const auto head = read_head(conn, req);
      if (head == HeadResult::closed) break;
      if (head != HeadResult::ok) {
        const auto res = head == HeadResult::bad ? plain_error(400, "Requisição HTTP inválida")
                                                 : plain_error(431, "Cabeçalhos grandes demais");
        conn.write_all(head_text(res, true) + res.body);
        break;
      }
      BodyReader body(conn, req);
      Response res = handler_(req, body);
      // A dropped request gets not a single reply byte; the client just sees the connection close.
      if (res.drop || stopping_) break;
      bool closing = res.close || !req.keep_alive;
      if (!body.complete()) {
        // Unread request bytes would be taken for the next request: read them away, unless the
        // client still waits for "100 Continue" or the body broke.
        if (!body.started() || body.failed()) {
          closing = true;
        } else {
          char sink[64 * 1024];
          // The reply is sent only after the rest of the body has arrived, so a client that writes
          // everything before reading still gets it.
          while (body.read(sink, sizeof sink) > 0) {
          }
          if (!body.complete()) closing = true;
        }
      }
      const std::string head_bytes = head_text(res, closing);
      if (res.stall_after_head) {
        // Nothing more is sent; whatever the peer sends is read away until it hangs up.
        if (conn.write_all(head_bytes)) {
          char sink[4096];
          while (!stopping_) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            // The short time-out lets the loop notice stopping_ while the client stays silent.
            const int ready = ::poll(&p, 1, 50);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
          }
        }
        break;
      }
      if (res.cut_after) {
        // The head already declares the full length, so the client can tell that the body is cut:
        // with a body of 100 bytes and a cut at 40 it misses 60. A cut beyond the end sends the
        // whole body, then closes.
        const auto n = std::min(*res.cut_after, res.body.size());
        conn.write_all(head_bytes + res.body.substr(0, n));
        break;
      }
      if (!conn.write_all(head_bytes) || !conn.write_all(res.body) || closing) break;
    }
    if (conn.ssl != nullptr && ok) SSL_shutdown(conn.ssl);
    // Marking the entry -1 and closing happen under one lock, so stop() can't shut down a number
    // the system has already given to another socket.
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it != connections_.end()) it->second.first = -1;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    finished_.push_back(id);
  }
}

}  // namespace tovrel::fake::http
