#pragma once
// Who is at the other end of a loopback TCP connection: the uid that owns the peer's socket, as
// the kernel keeps it. Asked of the socket diagnostics (NETLINK_SOCK_DIAG) first and, where that
// is not to be had, read from /proc/net/tcp and /proc/net/tcp6.
#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::platform {

// An address and port of IPv4 or IPv6, the IPv4 ones also as their IPv6 mapped form.
struct TcpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; the first 4 bytes for IPv4
  std::uint16_t port = 0;                  // host order
  friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address);

// The uid of the table row whose local end is `local` and whose remote end is `remote`, in the
// text of /proc/net/tcp (IPv4 rows) or /proc/net/tcp6 (IPv6 rows, IPv4 ones mapped); none when
// no row matches.
std::optional<uid_t> owner_in_proc_table(std::string_view table, const TcpEndpoint& local,
                                         const TcpEndpoint& remote);

// The same question put to the kernel's socket diagnostics; none when no socket matches or the
// diagnostics answer nothing.
std::optional<uid_t> owner_by_diag(const TcpEndpoint& local, const TcpEndpoint& remote);

// Where the tables come from: the real files, or canned text in tests. None when unreadable.
struct ProcNetTables {
  std::function<std::optional<std::string>()> tcp;
  std::function<std::optional<std::string>()> tcp6;
};
ProcNetTables proc_net_tables();
std::optional<uid_t> owner_by_proc(const TcpEndpoint& local, const TcpEndpoint& remote,
                                   const ProcNetTables& tables = proc_net_tables());

// The uid that owns the socket at the other end of the connected socket `fd` (its local end is
// our remote one); none when it cannot be found.
std::optional<uid_t> tcp_peer_owner(int fd);

}  // namespace tovrel::platform
