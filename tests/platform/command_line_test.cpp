/*
 * Checks that command_line returns the process's own arguments, with the program name as invoked
 * first.
 */
#include "platform/command_line.hpp"

#include <errno.h>
#include <gtest/gtest.h>

namespace tovrel::platform {
namespace {

TEST(CommandLine, TheProcessOwnArgumentsProgramFirst) {
  const auto args = command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], program_invocation_name);
}

}  // namespace
}  // namespace tovrel::platform
