#pragma once
// The tests' way to take a log layer out again; defined here, never in the program, which
// keeps every layer it adds.
#include <cstdint>

namespace tovrel::telemetry {

// Removes the layer add_layer answered `id` for; an unknown id changes nothing.
void remove_layer(std::uint64_t id);

}  // namespace tovrel::telemetry
