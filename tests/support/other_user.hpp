#pragma once
// A loopback TCP client of another local user: a forked child that takes uid 65534 (nobody),
// connects, sends its bytes and reports what came back. Only root can become another user, so
// the tests that need one are skipped elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::test {

inline constexpr uid_t kNobody = 65534;

inline bool can_become_another_user() { return ::geteuid() == 0; }

struct ForeignReply {
  bool connected = false;
  std::string bytes;    // what the server sent
  bool closed = false;  // the server ended the connection within the limit
};

// Runs in the child: only calls that are safe after a fork of a threaded process. The child
// connects, tells the parent (one byte), sends `request`, copies what it reads to `out`, and ends
// with status 0 once the server closed, 1 when it was still open at the limit.
[[noreturn]] inline void foreign_client(int out, std::uint16_t port, std::string_view request,
                                        int limit_ms) {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
  const char connected = 'c';
  if (::write(out, &connected, 1) != 1) ::_exit(4);
  [[maybe_unused]] const auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) ::_exit(1);
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) ::_exit(0);
    if (::write(out, buffer, static_cast<std::size_t>(n)) != n) ::_exit(5);
  }
}

// What a client of uid 65534 gets for `request` on 127.0.0.1:port within `limit`; none when the
// child could not be started or failed.
inline std::optional<ForeignReply> as_another_user(
    std::uint16_t port, std::string_view request,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    foreign_client(pipe_fds[1], port, request, static_cast<int>(limit.count()));
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  ForeignReply reply;
  reply.connected = report.starts_with('c');
  reply.bytes = reply.connected ? report.substr(1) : report;
  reply.closed = WEXITSTATUS(status) == 0;
  return reply;
}

}  // namespace tovrel::test
