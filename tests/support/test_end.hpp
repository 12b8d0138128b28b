#pragma once
// What a test executable does after its last test, before `_exit`: the program's clean end in
// executables that hold the program (no new claims, workers stopped, log writers and the report
// client flushed), nothing in those that hold only the runtime or a single layer.
namespace tovrel::test {

void end_test_program();

}  // namespace tovrel::test
