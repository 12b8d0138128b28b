#include "main/termination.hpp"
#include "platform/allocator.hpp"
#include "support/test_end.hpp"

namespace tovrel::test {

void begin_test_program() { platform::cap_allocator_arenas(); }

void end_test_program() { main::end_cleanly(main::kCleanEndLimit); }

}  // namespace tovrel::test
