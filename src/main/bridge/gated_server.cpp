#include "main/bridge/gated_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "telemetry/log.hpp"

namespace tovrel::main::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "app::bridge";
// Longer lines are refused by the library anyway.
constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kAcceptBatch = 64;
// Out of descriptors: the listening socket rests this long before the next accept.
constexpr std::chrono::milliseconds kAcceptPause{100};
// An injected clock moves without waking the loop: it looks at it this often.
constexpr std::chrono::milliseconds kInjectedClockSlice{20};

constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
constexpr std::array<std::string_view, 2> kVersions = {"HTTP/1.1", "HTTP/1.0"};

enum class Line { Incomplete, Valid, Invalid };

bool known(std::string_view word, const auto& words, bool complete) {
  return std::ranges::any_of(words, [&](std::string_view w) { return complete ? w == word : w.starts_with(word); });
}

// What the bytes a connection has sent so far make of its request line: METHOD SP TARGET SP
// HTTP/1.x CRLF, as the library takes it. A prefix that can still become one is Incomplete.
Line request_line(std::string_view head) {
  const auto end = head.find("\r\n");
  const bool whole = end != std::string_view::npos;
  auto line = whole ? head.substr(0, end) : head;
  if (!whole && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxRequestLine) return Line::Invalid;

  const auto method_end = line.find(' ');
  if (!known(line.substr(0, method_end), kMethods, method_end != std::string_view::npos || whole)) {
    return Line::Invalid;
  }
  if (method_end == std::string_view::npos) return whole ? Line::Invalid : Line::Incomplete;
  const auto rest = line.substr(method_end + 1);
  const auto target_end = rest.find(' ');
  const auto target = rest.substr(0, target_end);
  if (std::ranges::any_of(target, [](unsigned char c) { return c < 0x21 || c == 0x7f; })) return Line::Invalid;
  if (target_end == std::string_view::npos) return whole ? Line::Invalid : Line::Incomplete;
  if (target.empty()) return Line::Invalid;
  if (!known(rest.substr(target_end + 1), kVersions, whole)) return Line::Invalid;
  return whole ? Line::Valid : Line::Incomplete;
}

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof(one));
}

void drain_fd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const auto n = ::read(fd, &value, sizeof(value));
}

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int poll_timeout(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
}

}  // namespace

struct GatedServer::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t served = 0;
  std::atomic<std::size_t> pending{0};
  // The loop's: a place came free, or the server stops.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Readable once the server stops: the served connections' waits for a request end.
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    ::close(wake_fd);
    ::close(stop_fd);
  }
};

// A served connection as the library's stream: what the loop has read of it comes first.
class GatedServer::Connection final : public httplib::Stream {
 public:
  Connection(int fd, std::string head, int stop_fd, std::chrono::microseconds read_timeout,
             std::chrono::microseconds write_timeout)
      : fd_(fd), stop_fd_(stop_fd), buffer_(std::move(head)), read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  bool is_readable() const override { return buffered() || wait(POLLIN, read_timeout_, true); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_, false) && peer_alive(); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!buffered()) {
      if (size >= kReadChunk) return receive(ptr, size);
      buffer_.resize(kReadChunk);
      offset_ = 0;
      const auto n = receive(buffer_.data(), buffer_.size());
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const auto n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    while (wait(POLLOUT, write_timeout_, false)) {
      const auto n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // The next request of a kept-alive connection; false when none starts in time or the
  // server stops.
  bool next_request(std::chrono::microseconds idle) const { return buffered() || wait(POLLIN, idle, true); }

  // As the library does with its stream per request: what was read ahead of the request just
  // served (the unread body of a refused call) is dropped, never taken for the next request.
  void end_request() {
    buffer_.clear();
    offset_ = 0;
  }

 private:
  bool buffered() const { return offset_ < buffer_.size(); }

  ssize_t receive(char* ptr, std::size_t size) {
    while (wait(POLLIN, read_timeout_, true)) {
      const auto n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return -1;
  }

  // Reads give up when the server stops; a reply already being written is still written.
  bool wait(short events, std::chrono::microseconds timeout, bool until_stop) const {
    std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{until_stop ? stop_fd_ : -1, POLLIN, 0}};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline - Clock::now()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || fds[1].revents != 0) return false;
      return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  // As the library checks before it writes: a peer that closed has nothing left to read.
  bool peer_alive() const {
    pollfd fd{fd_, POLLIN, 0};
    if (::poll(&fd, 1, 0) == 0) return true;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof(addr);
    if (name(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host.data(), host.size(), service.data(),
                      service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host.data();
    port = std::atoi(service.data());
  }

  int fd_;
  int stop_fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
};

// An accepted connection that has no thread yet.
struct GatedServer::Pending {
  int fd = -1;
  Clock::time_point deadline;
  std::string head;
  bool ready = false;  // a valid request line came; it waits for a place
};

GatedServer::GatedServer(GateLimits limits) : limits_(std::move(limits)), shared_(std::make_shared<Shared>()) {}

GatedServer::~GatedServer() {
  if (const int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
}

bool GatedServer::open(const std::string& host, int port, int backlog) {
  if (const int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
  if (!bind_to_port(host, port)) return false;
  // The library listens with a backlog of 5, which drops connections of a burst of calls; a
  // second listen() only widens the queue.
  ::listen(svr_sock_, backlog);
  // The loop accepts until nothing is left, never waiting in accept().
  ::fcntl(svr_sock_, F_SETFL, ::fcntl(svr_sock_, F_GETFL) | O_NONBLOCK);
  stopping_ = false;
  drain_fd(shared_->wake_fd);
  drain_fd(shared_->stop_fd);
  return true;
}

void GatedServer::stop_serving() {
  stopping_ = true;
  signal_fd(shared_->stop_fd);
  signal_fd(shared_->wake_fd);
}

std::size_t GatedServer::served() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->served;
}

std::size_t GatedServer::pending() const { return shared_->pending.load(); }

void GatedServer::run_connection(int fd, std::string head) {
  Connection connection(fd, std::move(head), shared_->stop_fd,
                        std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
                        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  // As the library serves a connection: its first request is here already, later ones of a
  // kept-alive connection must start in time.
  auto left = keep_alive_max_count_;
  while (!stopping_ && left > 0 && connection.next_request(std::chrono::seconds(keep_alive_timeout_sec_))) {
    bool closed = false;
    if (!process_request(connection, left == 1, closed, nullptr) || closed) break;
    connection.end_request();
    --left;
  }
  close_connection(fd);
}

// The accept loop's state: the connections without a thread, in the order they came.
class GatedServer::Loop {
 public:
  Loop(GatedServer& server, int listener) : server_(server), shared_(*server.shared_), listener_(listener) {}

  void run() {
    std::vector<pollfd> fds;
    while (!server_.stopping_) {
      hand_over();
      const auto now = this->now();
      const bool accepting = Clock::now() >= accept_paused_until_;
      fds.clear();
      fds.push_back({shared_.wake_fd, POLLIN, 0});
      fds.push_back({accepting ? listener_ : -1, POLLIN, 0});
      std::optional<Clock::time_point> next;
      for (const auto& p : pending_) {
        // One that waits for a place is only watched for a broken connection: what it sends
        // meanwhile stays in the kernel for its thread.
        fds.push_back({p.fd, p.ready ? short{0} : short{POLLIN}, 0});
        if (!p.ready && (!next || p.deadline < *next)) next = p.deadline;
      }
      int timeout = next ? poll_timeout(*next - now) : -1;
      if (next && server_.limits_.clock) timeout = std::min(timeout, poll_timeout(kInjectedClockSlice));
      if (!accepting) {
        const auto rest = poll_timeout(accept_paused_until_ - Clock::now());
        timeout = timeout < 0 ? rest : std::min(timeout, rest);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        telemetry::error(kTarget, "[Bridge] espera por conexões falhou", {{"errno", errno}});
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (fds[0].revents != 0) drain_fd(shared_.wake_fd);
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (fds[i + 2].revents != 0) read_from(pending_[i], fds[i + 2].revents);
      }
      const auto later = this->now();
      std::erase_if(pending_, [&](Pending& p) {
        if (p.fd >= 0 && !p.ready && p.deadline <= later) close_connection(p.fd);
        return p.fd < 0 || (!p.ready && p.deadline <= later);
      });
      if (accepting && (fds[1].revents & POLLIN) != 0) accept_some(later);
      shared_.pending = pending_.size();
    }
    for (const auto& p : pending_) close_connection(p.fd);
    pending_.clear();
    shared_.pending = 0;
  }

 private:
  Clock::time_point now() const { return server_.limits_.clock ? server_.limits_.clock() : Clock::now(); }

  void drop(Pending& p) {
    close_connection(p.fd);
    p.fd = -1;
  }

  void read_from(Pending& p, short revents) {
    if (p.ready) {
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) drop(p);
      return;
    }
    std::array<char, kReadChunk> buffer{};
    const auto n = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      drop(p);
      return;
    }
    p.head.append(buffer.data(), static_cast<std::size_t>(n));
    switch (request_line(p.head)) {
      case Line::Valid:
        p.ready = true;
        break;
      case Line::Invalid:
        drop(p);
        break;
      case Line::Incomplete:
        break;
    }
  }

  // Ready connections, oldest first, get the free places.
  void hand_over() {
    for (auto& p : pending_) {
      if (!p.ready || p.fd < 0) continue;
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.served >= server_.limits_.max_served) break;
        ++shared_.served;
      }
      start_thread(p.fd, std::move(p.head));
      p.fd = -1;
    }
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
    shared_.pending = pending_.size();
  }

  void start_thread(int fd, std::string head) {
    try {
      std::thread([&server = server_, shared = server_.shared_, fd, head = std::move(head)]() mutable {
        try {
          server.run_connection(fd, std::move(head));
        } catch (...) {
          telemetry::error(kTarget, "[Bridge] conexão terminou com exceção");
        }
        std::lock_guard lock(shared->mutex);
        --shared->served;
        signal_fd(shared->wake_fd);
        shared->ended.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      telemetry::warn(kTarget, "[Bridge] conexão recusada: sem thread", {{"error", std::string(e.what())}});
      close_connection(fd);
      std::lock_guard lock(shared_.mutex);
      --shared_.served;
    }
  }

  // Makes room by closing the oldest connection that has not sent its request line.
  bool evict_oldest() {
    const auto oldest = std::ranges::find_if(pending_, [](const Pending& p) { return !p.ready; });
    if (oldest == pending_.end()) return false;
    close_connection(oldest->fd);
    pending_.erase(oldest);
    return true;
  }

  void accept_some(Clock::time_point now) {
    for (std::size_t i = 0; i < kAcceptBatch;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (evict_oldest()) continue;
          accept_paused_until_ = Clock::now() + kAcceptPause;
        }
        return;
      }
      ++i;
      if (pending_.size() >= server_.limits_.max_pending && !evict_oldest()) {
        close_connection(fd);
        continue;
      }
      pending_.push_back({fd, now + server_.limits_.request_line_timeout, {}, false});
    }
  }

  GatedServer& server_;
  Shared& shared_;
  int listener_;
  std::vector<Pending> pending_;
  Clock::time_point accept_paused_until_{};
};

void GatedServer::serve() {
  const int listener = svr_sock_;
  if (listener == INVALID_SOCKET) return;
  Loop(*this, listener).run();
  // As the library stops: streams still writing see the listening socket gone.
  svr_sock_ = INVALID_SOCKET;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] { return shared_->served == 0; });
}

}  // namespace tovrel::main::bridge
