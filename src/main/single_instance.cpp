#include "main/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "observability/dedupe.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {
namespace {

constexpr std::string_view kTarget = "app::single_instance";
// A launch message larger than this is not a launch.
constexpr std::size_t kMaxMessage = 4U << 20;
constexpr std::string_view kAck = "ok";

sockaddr_un address_of(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract: a leading NUL, then the name (no file, gone with the process).
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's end of writing; none when it is too long or the read fails.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

std::expected<LaunchMessage, std::string> read_launch(std::string_view text) {
  auto doc = shared::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto reader = shared::ObjectReader::from(*doc, "struct LaunchMessage");
  if (!reader) return std::unexpected(reader.error());
  auto argv = reader->required<std::vector<std::string>>("argv");
  if (!argv) return std::unexpected(argv.error());
  auto cwd = reader->required<std::string>("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  return LaunchMessage{std::move(*argv), std::move(*cwd)};
}

}  // namespace

std::string instance_socket_name(const std::filesystem::path& data_dir) {
  return "tovrel-uploader-" + observability::sha256(data_dir.string()).substr(0, 32);
}

std::expected<std::unique_ptr<SingleInstanceListener>, std::string> SingleInstanceListener::listen(
    const std::string& name, SecondLaunchHandler handler) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(shared::os_error_text(errno));
  socklen_t length = 0;
  const auto addr = address_of(name, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(shared::os_error_text(error));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(shared::os_error_text(error));
  }
  return std::unique_ptr<SingleInstanceListener>(
      new SingleInstanceListener(fd, wake[0], wake[1], std::move(handler)));
}

SingleInstanceListener::SingleInstanceListener(int fd, int wake_read, int wake_write,
                                               SecondLaunchHandler handler)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstanceListener::~SingleInstanceListener() {
  const char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void SingleInstanceListener::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      telemetry::error(kTarget, "[SingleInstance] escuta encerrada",
                       {telemetry::error_field("error", shared::os_error_text(errno))});
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_one(client);
    ::close(client);
  }
}

void SingleInstanceListener::serve_one(int client) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    telemetry::warn(kTarget, "[SingleInstance] conexão de outro usuário recusada",
                    {{"uid", static_cast<std::int64_t>(peer.uid)}});
    return;
  }
  set_timeouts(client, kHandOverTimeout);
  const auto text = read_all(client, kMaxMessage);
  if (!text) return;
  auto launch = read_launch(*text);
  if (!launch) {
    telemetry::warn(kTarget, "[SingleInstance] mensagem de segunda instância ilegível",
                    {telemetry::error_field("error", launch.error())});
    return;
  }
  write_all(client, kAck);
  try {
    handler_(*launch);
  } catch (const std::exception& e) {
    telemetry::error(kTarget, "[SingleInstance] falha ao tratar segunda instância",
                     {telemetry::error_field("error", e.what())});
  }
}

bool hand_over_launch(const std::string& name, const LaunchMessage& launch,
                      std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t length = 0;
  const auto addr = address_of(name, length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return false;
  }
  set_timeouts(fd, timeout);
  nlohmann::json message{{"argv", launch.argv}, {"cwd", launch.cwd}};
  bool taken = write_all(fd, shared::dump_json(message)) && ::shutdown(fd, SHUT_WR) == 0;
  if (taken) {
    const auto answer = read_all(fd, kAck.size());
    taken = answer && *answer == kAck;
  }
  ::close(fd);
  return taken;
}

}  // namespace tovrel::main
