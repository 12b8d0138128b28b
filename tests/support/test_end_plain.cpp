#include "support/test_end.hpp"

namespace tovrel::test {

// No actor, worker or log writer exists in these executables.
void begin_test_program() {}
void end_test_program() {}

}  // namespace tovrel::test
