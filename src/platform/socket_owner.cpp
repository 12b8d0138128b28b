/*
 * Finds the uid behind a TCP peer on this machine by looking up the peer's own socket, which is
 * the same connection with its two ends swapped. tcp_peer_owner turns both addresses of the
 * descriptor into TcpEndpoint values, asks owner_by_diag, and falls back to owner_by_proc when
 * that yields nothing. Both routes compare the full pair of endpoints, address and port. A failure
 * on the way ends as an empty optional, so a caller cannot tell an error from a socket that was
 * not found.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tovrel::platform {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv6 form of an endpoint, IPv4 ones mapped (::ffff:a.b.c.d).
TcpEndpoint as_v6(const TcpEndpoint& e) {
  if (e.v6) return e;
  TcpEndpoint out{true, {}, e.port};
  std::memcpy(out.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
  std::memcpy(out.address.data() + 12, e.address.data(), 4);
  return out;
}

std::optional<std::uint64_t> hex_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value, 16);
  // The whole text must be digits: "1F90" gives 8080, while "1F9G" stops at the G and is refused,
  // as is a number too large for 64 bits.
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): each 32-bit word of the address is
// written as the number it is in memory, the port in host order.
std::optional<TcpEndpoint> table_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = text.substr(0, colon);
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  TcpEndpoint e;
  e.v6 = address.size() == 32;
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const auto value = hex_number(address.substr(word * 8, 8));
    if (!value) return std::nullopt;
    const auto native = static_cast<std::uint32_t>(*value);
    std::memcpy(e.address.data() + word * 4, &native, 4);
  }
  const auto port = hex_number(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*port);
  return e;
}

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Files under /proc report a size of zero, so the text is streamed to its end instead of being
  // sized first.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool send_request(int fd, const inet_diag_req_v2& request) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket the request's id names, not for a listing.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel)) == static_cast<ssize_t>(sizeof(message));
}

// An IPv4 address fills only the first word; the other three keep the zeros of the caller's
// request, which matters because the reply is later compared over all 16 bytes.
void copy_address(__be32 (&to)[4], const TcpEndpoint& e) {
  std::memcpy(to, e.address.data(), e.v6 ? 16 : 4);
}

}  // namespace

std::optional<TcpEndpoint> endpoint_of(const sockaddr_storage& address) {
  // For IPv4 the last 12 bytes stay zero, so the defaulted equality, which compares all 16, still
  // holds.
  TcpEndpoint e;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(e.address.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    e.v6 = true;
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

std::optional<uid_t> owner_in_proc_table(std::string_view table, const TcpEndpoint& local,
                                         const TcpEndpoint& remote) {
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; words.size() < 10 && fields >> word;) words.push_back(word);
    // The heading row is dropped here: its first word has no colon, unlike a row number such as
    // "0:".
    if (words.size() < 10 || !words[0].ends_with(':')) continue;
    const auto row_local = table_endpoint(words[1]);
    const auto row_remote = table_endpoint(words[2]);
    if (!row_local || !row_remote) continue;
    // The row decides the form: a tcp6 row is compared with IPv4 ends mapped, a tcp row with the
    // ends as given.
    const bool v6 = row_local->v6;
    if (*row_local != (v6 ? as_v6(local) : local) || *row_remote != (v6 ? as_v6(remote) : remote))
      continue;
    // A socket no open file holds any more (closed, or in time-wait) is shown as uid 0: it has
    // no owner left to trust.
    if (words[9] == "0") return std::nullopt;
    uid_t uid = 0;
    const auto [at, error] =
        std::from_chars(words[7].data(), words[7].data() + words[7].size(), uid);
    if (error != std::errc() || at != words[7].data() + words[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> owner_by_diag(const TcpEndpoint& local, const TcpEndpoint& remote) {
  // One request carries a single address family, so a mixed pair cannot be asked.
  if (local.v6 != remote.v6) return std::nullopt;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // The kernel answers at once; a wait this long means it will not.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  inet_diag_req_v2 request{};
  request.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(local.port);
  request.id.idiag_dport = htons(remote.port);
  copy_address(request.id.idiag_src, local);
  copy_address(request.id.idiag_dst, remote);
  // No cookie is known beforehand; this value tells the kernel to match without one.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::optional<uid_t> owner;
  alignas(nlmsghdr) std::array<char, 8192> buffer{};
  if (send_request(fd, request)) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    // A failed or timed-out recv gives -1, which the test on n keeps out of the loop.
    for (int left = static_cast<int>(n); n > 0 && NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      // An error reply has another type and leaves the owner empty, as does a message too short
      // for the struct read below.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The very socket asked for, held by an open file (a time-wait one is shown as uid 0).
      if (found->id.idiag_sport == request.id.idiag_sport &&
          found->id.idiag_dport == request.id.idiag_dport &&
          std::memcmp(found->id.idiag_src, request.id.idiag_src, sizeof(request.id.idiag_src)) ==
              0 &&
          std::memcmp(found->id.idiag_dst, request.id.idiag_dst, sizeof(request.id.idiag_dst)) ==
              0 &&
          found->idiag_inode != 0) {
        owner = found->idiag_uid;
      }
      break;
    }
  }
  ::close(fd);
  return owner;
}

ProcNetTables proc_net_tables() {
  return {[] { return read_whole("/proc/net/tcp"); }, [] { return read_whole("/proc/net/tcp6"); }};
}

std::optional<uid_t> owner_by_proc(const TcpEndpoint& local, const TcpEndpoint& remote,
                                   const ProcNetTables& tables) {
  // A socket of IPv6 that reached an IPv4 address is listed in tcp6, the addresses mapped.
  for (const auto* read : {&tables.tcp, &tables.tcp6}) {
    if (!*read) continue;
    if (const auto table = (*read)()) {
      // No match in the first table is not final: the loop goes on to tcp6.
      if (const auto owner = owner_in_proc_table(*table, local, remote)) return owner;
    }
  }
  return std::nullopt;
}

std::optional<uid_t> tcp_peer_owner(int fd) {
  sockaddr_storage ours{};
  sockaddr_storage theirs{};
  socklen_t ours_size = sizeof(ours);
  socklen_t theirs_size = sizeof(theirs);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) {
    return std::nullopt;
  }
  const auto local = endpoint_of(ours);
  const auto remote = endpoint_of(theirs);
  if (!local || !remote) return std::nullopt;
  // The peer's socket: its local end is our remote one.
  if (const auto owner = owner_by_diag(*remote, *local)) return owner;
  // Reached also when the diagnostics answered without a match, not only when they were
  // unavailable.
  return owner_by_proc(*remote, *local);
}

}  // namespace tovrel::platform
