// Process entry: the program with its embedded interface and configuration.
#include <unistd.h>

#include <cstdio>

#include "context/app_config.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "main/entry.hpp"
#include "platform/allocator.hpp"

int main(int argc, char** argv) {
  tovrel::platform::cap_allocator_arenas();
  tovrel::main::EntryOptions options;
  options.build_context = [] {
    return tovrel::context::build_app_context(tovrel::context::app_config(),
                                              tovrel::context::embedded_app());
  };
  const int status = tovrel::main::run_program(argc, argv, std::move(options));
  // No static destructor may join a thread or block: end without running them.
  std::fflush(nullptr);
  ::_exit(status);
}
