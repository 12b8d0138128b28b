#pragma once
// The tests' way into the database's process-wide pool slot; defined here, never in the
// program, which only replaces the pool it publishes.
#include <cstddef>
#include <optional>

#include "database/connection.hpp"

namespace tovrel::database {

// Empties the slot, handing back what it held.
std::optional<PoolHandle> take_global_pool();
// Callers of get_pool waiting right now for a bootstrap to create a file's tables.
std::size_t schema_waiters();

}  // namespace tovrel::database
