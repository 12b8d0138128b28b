#include "main/bridge/gated_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "main/bridge/gate_counts.hpp"
#include "runtime/thread.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "app::bridge";
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kAcceptBatch = 64;
constexpr int kEventBatch = 256;
// Out of descriptors: the listening socket rests this long before the next accept.
constexpr std::chrono::milliseconds kAcceptPause{100};
// An injected clock moves without waking the loop: it looks at it this often.
constexpr std::chrono::milliseconds kInjectedClockSlice{20};
// A connection closed after its reply first gets this long to read it, what it still sends
// meanwhile read and dropped (up to kLingerBytes): closed at once, the unread bytes would
// reset it and could take the reply with them.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// The threads that answer requests are kept for the next ones; past this many idle ones, a
// thread that finishes a request ends, so a burst's threads do not stay.
constexpr std::size_t kKeptIdleAnswerers = 8;
constexpr std::string_view kAnswererName = "bridge-answer";

constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kListenerId = 1;

// Set while a request is answered on this thread: where close_after_reply() says so.
thread_local bool* close_requested = nullptr;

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

// A connection its thread hands back to the loop once the reply is written.
struct Returned {
  int fd = -1;
  std::string rest;  // read past the request: the start of the next one
  std::size_t requests = 0;
  bool linger = false;  // to be closed
};

// A server of the library's own that streams one short answer, for prime_library().
class Primer final : public httplib::Server {
 public:
  Primer() {
    Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("-", 1);
        sink.done();
        return true;
      });
    });
  }

  // The library streams only while its server has a listening socket: the primer borrows one
  // for the one request, and leaves it open.
  void answer(httplib::Stream& stream, int listener) {
    svr_sock_ = listener;
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    svr_sock_ = INVALID_SOCKET;
  }
};

}  // namespace

// A request the loop has read the head of, for a thread to answer.
struct GatedServer::Job {
  int fd = -1;
  std::string buffer;  // the head and whatever came after it
  // Head and body; none when the body is chunked, whose end only the library finds.
  std::optional<std::size_t> length;
  bool last = false;         // the connection ends with this reply
  std::size_t requests = 0;  // answered on it before
};

struct GatedServer::Shared : detail::GateCounts {
  std::condition_variable ended;
  // Handed over, oldest first, for the next free answering thread.
  std::deque<GatedServer::Job> jobs;
  std::condition_variable work;
  std::map<std::uint64_t, std::jthread> answerers;
  std::uint64_t next_answerer = 0;
  std::size_t idle = 0;  // answerers waiting for a job
  bool answerers_end = false;
  // Answerers that ended on their own, for the loop to join.
  std::vector<std::jthread> finished;
  bool loop_running = false;
  std::vector<Returned> returned;
  // The loop's: a place came free, a connection came back, or the server stops.
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Readable once the server stops: the answered requests' reads end.
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    ::close(wake_fd);
    ::close(stop_fd);
  }
};

// A connection being answered, as the library's stream: what the loop has read comes first,
// and no read goes past the request, so what follows it stays for the next one.
class GatedServer::Connection final : public httplib::Stream {
 public:
  Connection(int fd, std::string buffer, std::optional<std::size_t> length, int stop_fd,
             std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : fd_(fd),
        stop_fd_(stop_fd),
        buffer_(std::move(buffer)),
        left_(length.value_or(std::numeric_limits<std::size_t>::max())),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  bool is_readable() const override {
    return buffered() || left_ == 0 || wait(POLLIN, read_timeout_, true);
  }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_, false) && peer_alive(); }

  ssize_t read(char* ptr, std::size_t size) override {
    size = std::min(size, left_);
    if (size == 0) return 0;
    if (!buffered()) {
      if (size >= kReadChunk) return taken(receive(ptr, size));
      buffer_.resize(kReadChunk);
      offset_ = 0;
      const auto n = receive(buffer_.data(), buffer_.size());
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const auto n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return taken(static_cast<ssize_t>(n));
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    while (wait(POLLOUT, write_timeout_, false)) {
      const auto n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
    return -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // The whole request was read, its body included.
  bool consumed() const { return left_ == 0; }
  // Read past the request.
  std::string rest() const { return buffer_.substr(offset_); }

 private:
  bool buffered() const { return offset_ < buffer_.size(); }

  ssize_t taken(ssize_t n) {
    if (n > 0) left_ -= static_cast<std::size_t>(n);
    return n;
  }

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
    std::array<pollfd, 2> fds{pollfd{fd_, events, 0},
                              pollfd{until_stop ? stop_fd_ : -1, POLLIN, 0}};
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
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host.data(), host.size(),
                      service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    ip = host.data();
    port = std::atoi(service.data());
  }

  int fd_;
  int stop_fd_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t left_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
};

GatedServer::GatedServer(GateLimits limits)
    : limits_(std::move(limits)), shared_(std::make_shared<Shared>()) {
  set_default_headers(limits_.reply_headers);
}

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

void GatedServer::close_after_reply(httplib::Response& res) {
  res.set_header("Connection", "close");
  if (close_requested != nullptr) *close_requested = true;
}

const detail::GateCounts& GatedServer::counts() const { return *shared_; }

void GatedServer::answer(Job job, std::unique_lock<std::mutex>& lock) {
  const int fd = job.fd;
  Connection connection(
      fd, std::move(job.buffer), job.length, shared_->stop_fd,
      std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  bool refused = false;
  bool closed = false;
  bool written = false;
  close_requested = &refused;
  try {
    written = process_request(connection, job.last, closed, nullptr);
  } catch (...) {
    telemetry::error(kTarget, "[Bridge] conexão terminou com exceção");
  }
  close_requested = nullptr;

  Returned back{fd, {}, job.requests + 1, true};
  if (!written) {
    close_connection(fd);
    back.fd = -1;
  } else if (!refused && !closed && !job.last && connection.consumed()) {
    back.linger = false;
    back.rest = connection.rest();
  } else {
    ::shutdown(fd, SHUT_WR);
  }
  // What follows and the thread's return to the idle ones are one step: the loop never sees a
  // thread that is done and not yet idle, and so never starts another for the next request.
  lock.lock();
  --shared_->served;
  if (back.fd >= 0) {
    if (shared_->loop_running && !stopping_) {
      shared_->returned.push_back(std::move(back));
    } else {
      close_connection(back.fd);
    }
  }
  signal_fd(shared_->wake_fd);
  shared_->ended.notify_all();
}

void GatedServer::answer_requests(std::uint64_t id) {
  auto& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  for (;;) {
    ++shared.idle;
    shared.work.wait(lock, [&] { return !shared.jobs.empty() || shared.answerers_end; });
    --shared.idle;
    if (shared.jobs.empty()) return;
    auto job = std::move(shared.jobs.front());
    shared.jobs.pop_front();
    lock.unlock();
    answer(std::move(job), lock);
    if (shared.idle >= kKeptIdleAnswerers && shared.jobs.empty() && !shared.answerers_end) {
      const auto self = shared.answerers.find(id);
      shared.finished.push_back(std::move(self->second));
      shared.answerers.erase(self);
      signal_fd(shared.wake_fd);
      return;
    }
  }
}

// The accept loop's state: every connection not being answered, by age.
class GatedServer::Loop {
 public:
  Loop(GatedServer& server, int listener)
      : server_(server),
        limits_(server.limits_),
        shared_(*server.shared_),
        listener_(listener),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    watch(shared_.wake_fd, kWakeId, EPOLLIN);
    watch(listener_, kListenerId, EPOLLIN);
  }
  ~Loop() { ::close(epoll_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void run() {
    std::array<epoll_event, kEventBatch> events{};
    while (!server_.stopping_) {
      take_returned();
      hand_over();
      shared_.pending = conns_.size();
      const int ready = ::epoll_wait(epoll_, events.data(), kEventBatch, wait_timeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        telemetry::error(kTarget, "[Bridge] espera por conexões falhou", {{"errno", errno}});
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      bool accepting = false;
      for (int i = 0; i < ready; ++i) {
        const auto id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == kWakeId) {
          drain_fd(shared_.wake_fd);
        } else if (id == kListenerId) {
          accepting = true;
        } else if (const auto found = conns_.find(id); found != conns_.end()) {
          on_event(found, events[static_cast<std::size_t>(i)].events);
        }
      }
      if (accepting) accept_some();
      if (accept_paused_ && Clock::now() >= accept_paused_until_) {
        accept_paused_ = false;
        change(listener_, kListenerId, EPOLLIN);
      }
      expire();
    }
    std::vector<Returned> left;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.loop_running = false;
      left.swap(shared_.returned);
    }
    for (const auto& back : left) close_connection(back.fd);
    for (const auto& [id, w] : conns_) close_connection(w.fd);
    conns_.clear();
    shared_.pending = 0;
  }

 private:
  enum class State { Head, Ready, Linger };

  struct Waiting {
    explicit Waiting(HeadLimits limits) : reader(limits) {}
    int fd = -1;
    State state = State::Head;
    std::string buffer;
    HeadReader reader;
    Clock::time_point head_deadline;
    Clock::time_point timer = Clock::time_point::max();
    std::size_t requests = 0;  // answered on this connection
    std::size_t dropped = 0;   // read and dropped while lingering
    bool first = false;
    std::optional<std::size_t> length;
    bool last = false;
  };
  using Conns = std::map<std::uint64_t, Waiting>;

  Clock::time_point now() const { return limits_.clock ? limits_.clock() : Clock::now(); }

  void watch(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{events, {.u64 = id}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
  void change(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{events, {.u64 = id}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
  }

  int wait_timeout() const {
    int timeout = -1;
    if (!timers_.empty()) {
      timeout = poll_timeout(timers_.begin()->first - now());
      if (limits_.clock) timeout = std::min(timeout, poll_timeout(kInjectedClockSlice));
    }
    if (accept_paused_) {
      const auto rest = poll_timeout(accept_paused_until_ - Clock::now());
      timeout = timeout < 0 ? rest : std::min(timeout, rest);
    }
    return timeout;
  }

  void set_timer(Conns::iterator it, Clock::time_point at) {
    auto& w = it->second;
    if (w.timer != Clock::time_point::max()) timers_.erase({w.timer, it->first});
    w.timer = at;
    if (at != Clock::time_point::max()) timers_.insert({at, it->first});
  }

  // Out of the loop's hands: closed, or given to a thread.
  Waiting take(Conns::iterator it) {
    set_timer(it, Clock::time_point::max());
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    buffered_ -= it->second.buffer.size();
    Waiting w = std::move(it->second);
    conns_.erase(it);
    return w;
  }
  void drop(Conns::iterator it) { close_connection(take(it).fd); }

  // A connection the loop keeps from now on; false when there is no room for it.
  bool add(int fd, std::string buffer, std::size_t requests, bool linger) {
    if (!make_room()) {
      close_connection(fd);
      return false;
    }
    const auto id = next_id_++;
    auto it = conns_.emplace(id, Waiting(limits_.head)).first;
    auto& w = it->second;
    w.fd = fd;
    w.requests = requests;
    watch(fd, id, EPOLLIN | EPOLLRDHUP);
    if (linger) {
      to_linger(it);
      return true;
    }
    const auto at = now();
    w.head_deadline = at + limits_.head_timeout;
    w.buffer = std::move(buffer);
    buffered_ += w.buffer.size();
    const bool idle = requests > 0 && w.buffer.empty();
    set_timer(it, idle ? std::min(w.head_deadline, at + limits_.idle_timeout) : w.head_deadline);
    if (!w.buffer.empty()) examine(it);
    return true;
  }

  void to_linger(Conns::iterator it) {
    auto& w = it->second;
    w.state = State::Linger;
    buffered_ -= w.buffer.size();
    std::string().swap(w.buffer);
    w.dropped = 0;
    change(w.fd, it->first, EPOLLIN | EPOLLRDHUP);
    set_timer(it, now() + kLinger);
  }

  // The loop's own answer to a head it will not pass on; the connection closes after it.
  void refuse(Conns::iterator it, int status, std::string_view reason, std::string_view text = {}) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    if (!text.empty()) reply += "Content-Type: text/plain; charset=utf-8\r\n";
    reply += "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : limits_.reply_headers) reply += name + ": " + value + "\r\n";
    reply += "\r\n";
    reply += text;
    [[maybe_unused]] const auto sent =
        ::send(it->second.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(it->second.fd, SHUT_WR);
    to_linger(it);
  }

  void examine(Conns::iterator it) {
    auto& w = it->second;
    switch (w.reader.scan(w.buffer)) {
      case HeadReader::Outcome::Incomplete: return;
      case HeadReader::Outcome::Garbage: drop(it); return;
      case HeadReader::Outcome::Malformed: refuse(it, 400, "Bad Request"); return;
      case HeadReader::Outcome::TooLarge:
        refuse(it, 431, "Request Header Fields Too Large");
        return;
      case HeadReader::Outcome::Complete: break;
    }
    const auto& head = w.reader.head();
    w.first = limits_.first && limits_.first(head);
    if (limits_.refused && limits_.refused(head, w.first)) {
      refuse(it, 403, "Forbidden", limits_.refusal_text);
      return;
    }
    // Answered before the sender has written the body it will never get through, so a slow
    // machine's client reads the refusal instead of a reset.
    if (head.body && *head.body > limits_.max_body_bytes) {
      refuse(it, 413, "Payload Too Large");
      return;
    }
    w.state = State::Ready;
    w.length = head.body ? std::optional(head.size + *head.body) : std::nullopt;
    w.last = !head.body || w.requests + 1 >= limits_.max_requests_per_connection;
    set_timer(it, Clock::time_point::max());
    // What it sends meanwhile stays with the kernel; only its hang-up is watched.
    change(w.fd, it->first, 0);
    (w.first ? ready_first_ : ready_other_).push_back(it->first);
  }

  void on_event(Conns::iterator it, std::uint32_t events) {
    auto& w = it->second;
    if (w.state == State::Ready) {
      if ((events & (EPOLLHUP | EPOLLERR)) != 0) drop(it);
      return;
    }
    if (w.state == State::Linger) {
      std::array<char, kReadChunk> scratch{};
      const auto n = ::recv(w.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0 || (w.dropped += static_cast<std::size_t>(n)) > kLingerBytes) drop(it);
      return;
    }
    // Read aside and appended: a head that trickles in keeps a buffer of its own size.
    std::array<char, kReadChunk> chunk{};
    const auto n = ::recv(w.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      drop(it);
      return;
    }
    const auto before = w.buffer.size();
    w.buffer.append(chunk.data(), static_cast<std::size_t>(n));
    buffered_ += static_cast<std::size_t>(n);
    // An idle kept-alive connection started its next request: the head's deadline counts now.
    if (before == 0 && w.timer != w.head_deadline) set_timer(it, w.head_deadline);
    examine(it);
    keep_within_budget();
  }

  // Over the bytes all waiting heads may hold: the connections holding most go first.
  void keep_within_budget() {
    while (buffered_ > limits_.max_buffered_bytes) {
      auto largest = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        const auto& w = it->second;
        if (w.state == State::Ready && w.first) continue;
        if (largest == conns_.end() || w.buffer.size() > largest->second.buffer.size())
          largest = it;
      }
      if (largest == conns_.end()) return;
      drop(largest);
    }
  }

  // Room for one more.
  bool make_room() {
    while (conns_.size() >= limits_.max_pending) {
      if (!evict_one()) return false;
    }
    return true;
  }

  // The oldest that lingers, else the oldest idle kept-alive one, else the oldest reading its
  // head, else the oldest waiting without the secret.
  bool evict_one() {
    std::array<Conns::iterator, 4> oldest;
    oldest.fill(conns_.end());
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const auto& w = it->second;
      const int rank = w.state == State::Linger                                       ? 0
                       : w.state == State::Head && w.requests > 0 && w.buffer.empty() ? 1
                       : w.state == State::Head                                       ? 2
                       : !w.first                                                     ? 3
                                                                                      : -1;
      if (rank >= 0 && oldest[static_cast<std::size_t>(rank)] == conns_.end()) {
        oldest[static_cast<std::size_t>(rank)] = it;
      }
      if (rank == 0) break;
    }
    const auto victim = std::ranges::find_if(oldest, [&](auto it) { return it != conns_.end(); });
    if (victim == oldest.end()) return false;
    drop(*victim);
    return true;
  }

  void expire() {
    const auto at = now();
    while (!timers_.empty() && timers_.begin()->first <= at) {
      const auto found = conns_.find(timers_.begin()->second);
      if (found == conns_.end()) {
        timers_.erase(timers_.begin());
        continue;
      }
      drop(found);
    }
  }

  void take_returned() {
    std::vector<Returned> back;
    {
      std::lock_guard lock(shared_.mutex);
      back.swap(shared_.returned);
    }
    for (auto& r : back) add(r.fd, std::move(r.rest), r.requests, r.linger);
  }

  // The oldest of the secret's requests first, then the oldest of the others.
  std::optional<Conns::iterator> next_ready() {
    for (auto* queue : {&ready_first_, &ready_other_}) {
      while (!queue->empty()) {
        const auto found = conns_.find(queue->front());
        queue->pop_front();
        if (found != conns_.end() && found->second.state == State::Ready) return found;
      }
    }
    return std::nullopt;
  }

  void hand_over() {
    join_finished();
    for (;;) {
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.served >= limits_.max_served) return;
      }
      const auto next = next_ready();
      if (!next) return;
      auto w = take(*next);
      std::lock_guard lock(shared_.mutex);
      ++shared_.served;
      shared_.jobs.push_back(Job{w.fd, std::move(w.buffer), w.length, w.last, w.requests});
      // A thread is started only when every one there is has a request already; if none can
      // be, the request waits for a busy one, or, with none at all, its connection is closed.
      if (shared_.jobs.size() > shared_.idle) {
        if (auto started = start_answerer(); !started && shared_.answerers.empty()) {
          telemetry::warn(kTarget, "[Bridge] conexão recusada: sem thread",
                          {{"error", started.error()}});
          close_connection(shared_.jobs.back().fd);
          shared_.jobs.pop_back();
          --shared_.served;
          continue;
        }
      }
      shared_.work.notify_one();
    }
  }

  // Under the lock.
  std::expected<void, std::string> start_answerer() {
    const auto id = shared_.next_answerer++;
    try {
      shared_.answerers.emplace(id, runtime::start_thread(std::string(kAnswererName),
                                                          [&server = server_, id](std::stop_token) {
                                                            server.answer_requests(id);
                                                          }));
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  void join_finished() {
    std::vector<std::jthread> finished;
    {
      std::lock_guard lock(shared_.mutex);
      finished.swap(shared_.finished);
    }
  }

  void accept_some() {
    for (std::size_t i = 0; i < kAcceptBatch;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (evict_one()) continue;
          accept_paused_ = true;
          accept_paused_until_ = Clock::now() + kAcceptPause;
          change(listener_, kListenerId, 0);
        }
        return;
      }
      ++i;
      if (limits_.admit && !limits_.admit(fd)) {
        close_connection(fd);
        continue;
      }
      add(fd, {}, 0, false);
    }
  }

  GatedServer& server_;
  const GateLimits& limits_;
  Shared& shared_;
  int listener_;
  int epoll_;
  Conns conns_;
  std::uint64_t next_id_ = kListenerId + 1;
  std::set<std::pair<Clock::time_point, std::uint64_t>> timers_;
  std::deque<std::uint64_t> ready_first_;
  std::deque<std::uint64_t> ready_other_;
  std::size_t buffered_ = 0;
  bool accept_paused_ = false;
  Clock::time_point accept_paused_until_{};
};

// The library builds some of its objects on first use, as function-local statics: the table of
// methods on the first request line it reads, the last-chunk marker on the first streamed answer
// it ends. The C++ runtime guards that first use, but the library is built without the thread
// sanitizer, which cannot see the guard and takes each later use on another thread for a race.
// One streamed answer, written here before any answering thread exists, builds them on this
// thread. It comes from a server of its own, so no route of ours is called.
void GatedServer::prime_library() {
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return;
  std::string line = "GET / HTTP/1.1\r\n\r\n";
  const auto size = line.size();
  Connection connection(pair[0], std::move(line), size, -1, std::chrono::seconds(1),
                        std::chrono::seconds(1));
  Primer primer;
  primer.answer(connection, svr_sock_);
  ::close(pair[0]);
  ::close(pair[1]);
}

void GatedServer::serve() {
  const int listener = svr_sock_;
  if (listener == INVALID_SOCKET) return;
  prime_library();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->loop_running = true;
  }
  Loop(*this, listener).run();
  // As the library stops: streams still writing see the listening socket gone.
  svr_sock_ = INVALID_SOCKET;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  std::vector<std::jthread> answerers;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->ended.wait(lock, [&] { return counts().served == 0; });
    shared_->answerers_end = true;
    shared_->work.notify_all();
    for (auto& [id, thread] : shared_->answerers) answerers.push_back(std::move(thread));
    shared_->answerers.clear();
    std::ranges::move(shared_->finished, std::back_inserter(answerers));
    shared_->finished.clear();
  }
  for (auto& thread : answerers) thread.join();
  std::lock_guard lock(shared_->mutex);
  shared_->answerers_end = false;
}

}  // namespace tovrel::main::bridge
