/*
 * Splits the kernel's NUL-separated argument list into strings.
 */
#include "platform/command_line.hpp"

#include <fstream>
#include <iterator>

#include "shared/text.hpp"

namespace tovrel::platform {

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t begin = 0;
  while (begin < raw.size()) {
    // The five bytes a, NUL, NUL, b, NUL give "a", "" and "b": an empty argument is kept, and the
    // final NUL adds none because begin then equals the size.
    auto end = raw.find('\0', begin);
    if (end == std::string::npos) end = raw.size();
    args.push_back(shared::lossy_utf8(std::string_view(raw).substr(begin, end - begin)));
    begin = end + 1;
  }
  return args;
}

}  // namespace tovrel::platform
