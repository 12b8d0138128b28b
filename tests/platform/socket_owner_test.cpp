/*
 * Looks up the owner of a TCP connection in fixed texts laid out like the kernel's /proc/net/tcp
 * and tcp6 tables, so no real socket is needed. A row counts only when both of its ends match the
 * ones asked for, and its uid is then the answer. The last test passes in functions that supply
 * the tables, to check that both are searched and that one that can't be read doesn't stop the
 * search.
 */
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace tovrel::platform {
namespace {

// inet_pton writes the four address bytes in network order, while the port stays an ordinary
// number: 8080, not its swapped form.
TcpEndpoint v4(const char* address, std::uint16_t port) {
  TcpEndpoint e;
  ::inet_pton(AF_INET, address, e.address.data());
  e.port = port;
  return e;
}

// The flag has to be set along with the 16 bytes, since it tells this endpoint from an IPv4 one.
TcpEndpoint v6(const char* address, std::uint16_t port) {
  TcpEndpoint e;
  e.v6 = true;
  ::inet_pton(AF_INET6, address, e.address.data());
  e.port = port;
  return e;
}

// As the kernel writes them on x86-64: each 32-bit word of an address as the number it is in
// memory, ports in hexadecimal.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "7171 1 0000000000000000 100 0 0 10 0\n"
    // The server's end of the connection, then the client's.
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "8001 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "8002 1 0000000000000000 20 4 30 10 -1\n"
    // A closed client waiting out its time: no file holds it.
    "   3: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00000F8C 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   4: garbage\n"
    "   5: 0100007F:D433 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "8003 1 0000000000000000 20 4 30 10 -1";

constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    // A socket of IPv6 that reached 127.0.0.1:8080: its addresses are the mapped ones.
    "   0: 0000000000000000FFFF00000100007F:D440 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 9001 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:D441 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 9002 1 0000000000000000 20 4 30 10 -1\n";

TEST(SocketOwner, TheTablesGiveTheUidOfTheRowWithBothEnds) {
  const auto server4 = v4("127.0.0.1", 8080);
  const auto server6 = v6("::1", 8080);
  struct Case {
    const char* name;
    const char* table;
    // The order matters: 54321 to 8080 finds the client's row with uid 65534, and the same ends
    // swapped find the server's row with uid 0.
    TcpEndpoint local;   // the peer's socket's own end
    TcpEndpoint remote;  // ours
    std::optional<uid_t> owner;
  };
  // An owner of 0 is root, a real answer, and differs from none. The time-wait row also shows uid
  // 0, so taking it at its word would name root for a socket nobody holds. Port 54323 stands after
  // the garbage row and on a last line with no line break, so it is found only if neither stops
  // the reading.
  const std::vector<Case> cases = {
      {"the client's row, not the server's", kTcp, v4("127.0.0.1", 54321), server4, 65534},
      {"the server's row asked for", kTcp, server4, v4("127.0.0.1", 54321), 0},
      {"another client", kTcp, v4("127.0.0.1", 54323), server4, 1000},
      {"a port no row has", kTcp, v4("127.0.0.1", 54324), server4, std::nullopt},
      {"the right port of another server", kTcp, v4("127.0.0.1", 54321), v4("127.0.0.1", 8081),
       std::nullopt},
      {"another address", kTcp, v4("127.0.0.2", 54321), server4, std::nullopt},
      {"a closed socket in time-wait", kTcp, v4("127.0.0.1", 54322), server4, std::nullopt},
      {"an IPv4 end of an IPv6 socket", kTcp6, v4("127.0.0.1", 54336), server4, 1001},
      {"IPv6 loopback", kTcp6, v6("::1", 54337), server6, 1002},
      {"IPv6 loopback for an IPv4 end", kTcp6, v4("127.0.0.1", 54337), server4, std::nullopt},
      {"an empty table", "", v4("127.0.0.1", 54321), server4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_in_proc_table(c.table, c.local, c.remote), c.owner);
  }
}

TEST(SocketOwner, BothTablesAreReadAndAnUnreadableOneIsPassedOver) {
  // The first function returns none, as for a table that can't be read, and the search has to go
  // on to the second.
  const ProcNetTables tables{[] { return std::optional<std::string>(); },
                             [] { return std::optional<std::string>(kTcp6); }};
  EXPECT_EQ(owner_by_proc(v4("127.0.0.1", 54336), v4("127.0.0.1", 8080), tables), 1001u);
  const ProcNetTables both{[] { return std::optional<std::string>(kTcp); },
                           [] { return std::optional<std::string>(kTcp6); }};
  EXPECT_EQ(owner_by_proc(v4("127.0.0.1", 54321), v4("127.0.0.1", 8080), both), 65534u);
  // The first table has no row for port 54336, so the answer comes from the mapped address in the
  // second.
  EXPECT_EQ(owner_by_proc(v4("127.0.0.1", 54336), v4("127.0.0.1", 8080), both), 1001u);
  EXPECT_EQ(owner_by_proc(v4("127.0.0.1", 1), v4("127.0.0.1", 8080), both), std::nullopt);
}

}  // namespace
}  // namespace tovrel::platform
