#pragma once
// What a start of monitoring hands on to every piece of work it leads to (scan, watcher,
// readiness waits, intakes): when it was issued, as a count of stops, and the user database
// published then. Work under a ticket issued before its target's last stop, or whose database is
// no longer the published one, is dropped.
#include <cstdint>
#include <memory>

#include "database/connection.hpp"

namespace tovrel::actors::monitoring {

struct WorkTicket {
  std::uint64_t issued = 0;
  std::shared_ptr<database::Pool> pool{};
};

}  // namespace tovrel::actors::monitoring
