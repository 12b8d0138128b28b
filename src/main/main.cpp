#include <cstdio>

#include "shared/version.hpp"

int main() {
  std::printf("%s %s\n", tovrel::kAppName, tovrel::kAppVersion);
  return 0;
}
