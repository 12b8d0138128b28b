#pragma once
// The process's own command line, whatever main() did with its arguments.
#include <string>
#include <vector>

namespace tovrel::platform {

// The arguments of this process, the program first, from /proc/self/cmdline; bytes that are not
// UTF-8 become U+FFFD. Empty when the kernel does not tell.
std::vector<std::string> command_line();

}  // namespace tovrel::platform
