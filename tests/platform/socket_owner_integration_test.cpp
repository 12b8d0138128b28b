// The owner of a real loopback connection's other end, from the kernel's socket diagnostics and
// from /proc, for a client of this user and one of another user.
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "support/other_user.hpp"

namespace tovrel::platform {
namespace {

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

// Each way of asking, for the accepted socket `fd`.
struct Answers {
  std::optional<uid_t> diag, proc, either;
};
Answers ask(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t a = sizeof(ours);
  socklen_t b = sizeof(theirs);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b);
  const auto local = endpoint_of(ours);
  const auto remote = endpoint_of(theirs);
  return {owner_by_diag(*remote, *local), owner_by_proc(*remote, *local), tcp_peer_owner(fd)};
}

TEST(SocketOwner, AClientOfThisUserIsFoundAsItsOwnUid) {
  Listener listener;
  const int client = connect_to(listener.port);
  const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto answers = ask(accepted);
  // Containers may lack the diagnostics; /proc is always there.
  if (answers.diag) {
    EXPECT_EQ(*answers.diag, ::geteuid());
  }
  EXPECT_EQ(answers.proc, ::geteuid());
  EXPECT_EQ(answers.either, ::geteuid());

  // Once the client has closed, its end has no owner left.
  ::close(client);
  EXPECT_EQ(tcp_peer_owner(accepted), std::nullopt);
  ::close(accepted);
}

TEST(SocketOwner, AClientOfAnotherUserIsFoundAsThatUid) {
  if (!test::can_become_another_user()) GTEST_SKIP() << "only root can connect as another user";
  Listener listener;
  std::optional<test::ForeignReply> reply;
  std::thread foreign([&] { reply = test::as_another_user(listener.port, "x"); });
  const int accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto answers = ask(accepted);
  ::close(accepted);
  foreign.join();
  ASSERT_TRUE(reply && reply->connected);
  if (answers.diag) {
    EXPECT_EQ(*answers.diag, test::kNobody);
  }
  EXPECT_EQ(answers.proc, test::kNobody);
  EXPECT_EQ(answers.either, test::kNobody);
}

}  // namespace
}  // namespace tovrel::platform
