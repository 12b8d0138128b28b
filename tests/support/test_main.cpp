// The entry of every test executable. GoogleTest's run, then the end the program itself takes:
// its clean end where the executable has one, and `_exit` with the run's status, so that no
// exit handler (libcrypto's, a static destructor) runs under a thread a test left running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_end.hpp"

int main(int argc, char** argv) {
  tovrel::test::begin_test_program();
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  tovrel::test::end_test_program();
  std::fflush(nullptr);
  ::_exit(status);
}
