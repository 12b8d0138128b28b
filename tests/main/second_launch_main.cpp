// A later launch of the program whose instance lock cannot be evaluated (the lock call fails
// as a full file table would make it): it reaches the hand-over to the running instance. With
// TOVREL_SECOND_LAUNCH_REAL_LOCK set it asks the real lock, which the test holds.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "context/app_config.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "main/entry.hpp"
#include "support/fixture_assets.hpp"

int main(int argc, char** argv) {
  tovrel::main::EntryOptions options;
  options.build_context = [] {
    return tovrel::context::build_app_context(tovrel::context::app_config(),
                                              tovrel::context::embedded_fixture());
  };
  if (std::getenv("TOVREL_SECOND_LAUNCH_REAL_LOCK") == nullptr) {
    options.lock.flock = [](int, int) {
      errno = EIO;
      return -1;
    };
  }
  const int status = tovrel::main::run_program(argc, argv, std::move(options));
  std::fflush(nullptr);
  ::_exit(status);
}
