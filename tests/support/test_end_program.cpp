#include "main/termination.hpp"
#include "support/test_end.hpp"

namespace tovrel::test {

void end_test_program() { main::end_cleanly(main::kCleanEndLimit); }

}  // namespace tovrel::test
