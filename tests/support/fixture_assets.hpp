#pragma once
// The fixture build of the interface (tests/fixtures/interface/dist), embedded into the tests
// and benchmarks the same way the program embeds its interface.
#include "context/asset_table.hpp"

namespace tovrel::context {
const EmbeddedBuild& embedded_fixture();
}  // namespace tovrel::context
