/*
 * Passes a later launch's arguments and working folder to the running instance over a Unix stream
 * socket and waits for a short acknowledgement. The launching side sends one JSON text and then
 * closes its writing end, which tells the listening side that the message is complete. The
 * listener polls on its own thread and takes one client at a time: it checks the uid, reads,
 * acknowledges, then runs the handler on that same thread. Reads and writes on both sides work
 * against one steady-clock deadline per exchange. A note file in the data folder carries the
 * socket path between processes.
 */
#include "main/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "observability/dedupe.hpp"
#include "platform/fs.hpp"
#include "platform/local_filesystem.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "telemetry/log.hpp"

namespace tovrel::main {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "app::single_instance";
// A launch message larger than this is not a launch.
constexpr std::size_t kMaxMessage = 4U << 20;
constexpr std::string_view kAck = "ok";

// None when the path is empty or leaves no room for the closing zero byte: with Linux's 108-byte
// sun_path, 107 bytes fit and 108 do not. The zeroed struct supplies the terminator, so only the
// text is copied.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Rounded up, so 0.3 ms left gives 1 and not 0, which would make poll return at once. A passed
// deadline gives 0, never a negative number, which poll would take as "wait without end".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // Also true when poll reports only an error or a hang-up; the send or recv that follows finds
    // out which.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // After an interrupting signal the loop works the timeout out again, so signals do not stretch
    // the deadline.
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // The socket itself is blocking; MSG_DONTWAIT makes this one call return at once, so that
    // waiting happens in wait_for under the deadline. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything up to the peer's end of writing; none when it is too long, the read fails or the
// deadline passes.
std::optional<std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so memory stays within the limit plus one buffer. Exactly `limit`
    // bytes still pass.
    if (out.size() > limit) return std::nullopt;
  }
}

// argv and cwd must be present; a missing "refused" counts as 0. The first problem found is
// returned as the error.
std::expected<LaunchMessage, std::string> read_launch(std::string_view text) {
  auto doc = shared::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto reader = shared::ObjectReader::from(*doc, "struct LaunchMessage");
  if (!reader) return std::unexpected(reader.error());
  auto argv = reader->required<std::vector<std::string>>("argv");
  if (!argv) return std::unexpected(argv.error());
  auto cwd = reader->required<std::string>("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  auto refused = reader->optional<std::uint64_t>("refused");
  if (!refused) return std::unexpected(refused.error());
  return LaunchMessage{std::move(*argv), std::move(*cwd), refused->value_or(0)};
}

// The kernel supplies these credentials, fixed when the peer called connect or listen; they are
// not part of anything the peer sends.
std::optional<uid_t> peer_uid(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

// lstat does not follow links, so a symbolic link that points to a socket does not count as one.
bool is_socket_file(const platform::FileSystem& fs, const std::filesystem::path& path) {
  const auto st = fs.lstat(path.string());
  return st && S_ISSOCK(st->st_mode);
}

}  // namespace

// The name is 40 bytes (3 + 32 + 5) however long the data folder is, which leaves 66 bytes for the
// folder and one for the slash within the 107 that address_of accepts. The folder's text is hashed
// as given, so "/a/b" and "/a/b/" yield different names.
std::string instance_socket_file_name(const std::filesystem::path& data_dir) {
  return "si-" + observability::sha256(data_dir.string()).substr(0, 32) + ".sock";
}

std::expected<std::filesystem::path, std::string> instance_socket_path(
    const std::filesystem::path& data_dir, const std::filesystem::path& runtime_dir) {
  const std::string name = instance_socket_file_name(data_dir);
  std::string reasons;
  // An empty data folder stays empty and is skipped below; appending "run" to it would give a path
  // relative to the working folder.
  for (const auto& folder : {runtime_dir, data_dir.empty() ? data_dir : data_dir / "run"}) {
    if (folder.empty()) continue;
    if (auto fit = platform::checked_private_dir(folder); !fit) {
      reasons += (reasons.empty() ? "" : "; ") + folder.string() + ": " + fit.error();
      continue;
    }
    const auto path = folder / name;
    // The first fit folder decides: if the path in it is too long, the search ends with an error
    // and the second folder is not tried.
    if (!address_of(path)) {
      return std::unexpected(fmt::format("caminho do socket longo demais ({} bytes, máximo {}): {}",
                                         path.string().size(), sizeof(sockaddr_un::sun_path) - 1,
                                         path.string()));
    }
    return path;
  }
  return std::unexpected(reasons.empty() ? std::string("nenhuma pasta para o socket") : reasons);
}

// The text goes to a ".part" file that is then renamed over the note, so a reader meets the old
// note or the new one, not a half-written one. On failure the partial file is removed and an
// earlier note stays as it was.
std::expected<void, std::string> write_socket_note(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& socket,
                                                   const platform::FileSystem& fs) {
  const auto path = data_dir / kInstanceSocketNote;
  const auto partial = data_dir / (std::string(kInstanceSocketNote) + ".part");
  const auto opened =
      fs.open(partial.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!opened) return std::unexpected(shared::os_error_text(opened.error()));
  auto done = platform::write_all(fs, *opened, socket.string() + "\n");
  ::close(*opened);
  if (done) done = fs.rename(partial.string(), path.string());
  if (!done) {
    (void)fs.unlink(partial.string());
    return std::unexpected(shared::os_error_text(done.error()));
  }
  return {};
}

std::optional<std::filesystem::path> read_socket_note(const std::filesystem::path& data_dir,
                                                      const platform::FileSystem& fs) {
  const auto path = data_dir / kInstanceSocketNote;
  const auto opened = fs.open(path.string(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (!opened) return std::nullopt;
  // One byte more than the longest valid note (107 bytes of path and a newline, 108 in all).
  // Anything longer either has no newline at the end of what was read or is refused by address_of.
  std::array<char, sizeof(sockaddr_un::sun_path) + 1> buffer{};
  const auto n = fs.read(*opened, buffer.data(), buffer.size());
  ::close(*opened);
  if (!n || *n == 0) return std::nullopt;
  std::string text(buffer.data(), *n);
  // The newline is written last, so its absence marks a note that was cut short or is too long.
  if (!text.ends_with('\n')) return std::nullopt;
  text.pop_back();
  if (text.empty() || text.front() != '/' || !address_of(text)) return std::nullopt;
  return std::filesystem::path(text);
}

LaunchMessage launch_message(const std::vector<std::string>& argv, std::string cwd,
                             const std::function<void(const std::string& line)>& tell) {
  LaunchMessage out;
  out.cwd = shared::lossy_utf8(cwd);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // The program path is repaired rather than dropped, so argv[0] is still the program when other
    // arguments are left out. For {"prog", "a", "\xff"} the result is {"prog", "a"} with refused =
    // 1.
    if (i == 0) {
      out.argv.push_back(shared::lossy_utf8(argv[i]));
    } else if (shared::is_valid_utf8(argv[i])) {
      out.argv.push_back(argv[i]);
    } else {
      ++out.refused;
      if (tell) tell("Argumento inválido (não é UTF-8): " + shared::escape_bytes(argv[i]));
    }
  }
  return out;
}

// On success the returned object owns the socket, the wake pipe and the socket file's name. `fs`
// is kept by reference and must outlive the listener.
std::expected<std::unique_ptr<SingleInstanceListener>, std::string> SingleInstanceListener::listen(
    const std::filesystem::path& path, SecondLaunchHandler handler, bool replace_stale,
    const platform::FileSystem& fs) {
  const auto addr = address_of(path);
  if (!addr) return std::unexpected("caminho do socket inválido: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(shared::os_error_text(errno));
  const auto bind_once = [&] {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
  };
  bool bound = bind_once();
  // Only a socket file is ever unlinked here; a regular file, folder or link at the path makes the
  // call fail with the bind error.
  if (!bound && errno == EADDRINUSE && replace_stale && is_socket_file(fs, path)) {
    (void)fs.unlink(path.string());
    bound = bind_once();
  }
  if (!bound || ::listen(fd, 8) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(shared::os_error_text(error));
  }
  // serve polls without a timeout; a byte in this pipe is what lets the destructor end it.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    (void)fs.unlink(path.string());
    return std::unexpected(shared::os_error_text(error));
  }
  // Remembered so that the destructor can tell this socket file from one bound later at the same
  // path.
  const auto st = fs.lstat(path.string());
  const ino_t inode = st ? st->st_ino : 0;
  return std::unique_ptr<SingleInstanceListener>(
      new SingleInstanceListener(fs, path, inode, fd, wake[0], wake[1], std::move(handler)));
}

SingleInstanceListener::SingleInstanceListener(const platform::FileSystem& fs,
                                               std::filesystem::path path, ino_t inode, int fd,
                                               int wake_read, int wake_write,
                                               SecondLaunchHandler handler)
    : fs_(fs),
      path_(std::move(path)),
      inode_(inode),
      fd_(fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      handler_(std::move(handler)) {
  // Started in the body, once every other member is initialised, since serve uses them from its
  // first step.
  thread_ = std::thread([this] { serve(); });
}

// Wakes serve and joins it before closing the descriptors that it polls. A handler still running
// is waited for, so the listener must not be destroyed from inside its own handler: a thread
// cannot join itself.
SingleInstanceListener::~SingleInstanceListener() {
  const char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  // The name is freed for the next instance, unless another one took it meanwhile.
  if (const auto there = fs_.lstat(path_.string());
      there && S_ISSOCK(there->st_mode) && there->st_ino == inode_) {
    (void)fs_.unlink(path_.string());
  }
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
    // Looked at before the socket, so a stop wins over connections still waiting in the backlog.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_one(client);
    ::close(client);
  }
}

void SingleInstanceListener::serve_one(int client) {
  const auto uid = peer_uid(client);
  if (!uid || *uid != ::geteuid()) {
    // An unreadable uid is tallied under the value -1, so such peers share one key in the refusal
    // log.
    const uid_t who = uid.value_or(static_cast<uid_t>(-1));
    if (const auto line = refused_.refuse(who, Clock::now())) {
      telemetry::warn(
          kTarget,
          line->first_of_key ? "[SingleInstance] conexão de outro usuário recusada"
                             : "[SingleInstance] conexões de outro usuário recusadas",
          {{"uid", static_cast<std::int64_t>(line->key)}, {"recusadas", line->refused}});
    }
    return;
  }
  // Reading and acknowledging share this limit, so a client that connects and sends nothing holds
  // the listener thread for two seconds at most by default.
  const auto deadline = Clock::now() + kHandOverTimeout;
  const auto text = read_all(client, kMaxMessage, deadline);
  if (!text) return;
  auto launch = read_launch(*text);
  if (!launch) {
    telemetry::warn(kTarget, "[SingleInstance] mensagem de segunda instância ilegível",
                    {telemetry::error_field("error", launch.error())});
    return;
  }
  write_all(client, kAck, deadline);
  // An exception leaving the thread's function would terminate the whole process, so it is logged
  // here and serve goes on to the next client.
  try {
    handler_(*launch);
  } catch (const std::exception& e) {
    telemetry::error(kTarget, "[SingleInstance] falha ao tratar segunda instância",
                     {telemetry::error_field("error", e.what())});
  }
}

HandOver hand_over_launch(const std::filesystem::path& path, const LaunchMessage& launch,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto addr = address_of(path);
  if (!addr) return HandOver::NoListener;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::NoListener;
  // A listener that stopped taking connections fills its backlog; connect then waits, at most
  // for what is left of the limit.
  const int left = std::max(1, remaining_ms(deadline));
  // A zero timeval would mean no timeout at all, hence the minimum of 1 ms above. With 1500 ms
  // left this becomes 1 s and 500000 µs.
  timeval tv{};
  tv.tv_sec = left / 1000;
  tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int connected = -1;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (connected != 0 && errno == EINTR && remaining_ms(deadline) > 0);
  if (connected != 0) {
    const int error = errno;
    ::close(fd);
    // No file, a socket file nobody listens on, or a path through something that is not a folder.
    // Other errors, such as the timeout on a full backlog, count as NoAnswer because an instance
    // may still be there.
    const bool nobody = error == ENOENT || error == ECONNREFUSED || error == ENOTDIR;
    return nobody ? HandOver::NoListener : HandOver::NoAnswer;
  }
  // Nothing, not even the working folder, goes to a listener of another user.
  if (const auto uid = peer_uid(fd); !uid || *uid != ::geteuid()) {
    ::close(fd);
    return HandOver::OtherUser;
  }
  // These keys are the ones read_launch looks for; change both together.
  nlohmann::json message{{"argv", launch.argv}, {"cwd", launch.cwd}, {"refused", launch.refused}};
  // The listener reads up to the end of the stream; without the shutdown it would wait until its
  // deadline and drop the launch.
  bool taken = write_all(fd, shared::dump_json(message), deadline) && ::shutdown(fd, SHUT_WR) == 0;
  if (taken) {
    // The limit is the length of the expected answer, so a longer one fails in read_all and a
    // shorter or different one in the comparison.
    const auto answer = read_all(fd, kAck.size(), deadline);
    taken = answer && *answer == kAck;
  }
  ::close(fd);
  return taken ? HandOver::Delivered : HandOver::NoAnswer;
}

}  // namespace tovrel::main
