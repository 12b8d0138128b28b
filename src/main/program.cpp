/*
 * Forwards straight to the actor registry and the deep-link module, so their results and errors
 * reach the caller unchanged.
 */
#include "main/program.hpp"

#include "actors/registry.hpp"
#include "modules/system/deep_link.hpp"

namespace tovrel::main {

std::expected<void, std::string> start_program_actors(std::shared_ptr<platform::AppHandle> app) {
  return actors::init_actor_system(std::move(app));
}

std::vector<std::string> program_upload_files(const std::vector<std::string>& argv) {
  return modules::system::extract_upload_files(argv);
}

}  // namespace tovrel::main
