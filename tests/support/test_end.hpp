#pragma once
// What a test executable does before its first test and after its last, before `_exit`: in
// executables that hold the program, the program's heap cap first and its clean end last (no new
// claims, workers stopped, log writers and the report client flushed); nothing in those that
// hold only the runtime or a single layer.
namespace tovrel::test {

void begin_test_program();
void end_test_program();

}  // namespace tovrel::test
