#pragma once
// The program's own wiring of the engine: how its actors start and which launch arguments are
// upload paths.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"

namespace tovrel::main {

// init_actor_system with the program's settings; once per process.
std::expected<void, std::string> start_program_actors(std::shared_ptr<platform::AppHandle> app);

// The paths after "--upload" as the first argument (argv[0] is the program).
std::vector<std::string> program_upload_files(const std::vector<std::string>& argv);

}  // namespace tovrel::main
