#include "main/program.hpp"

#include "actors/registry.hpp"

namespace tovrel::main {

std::expected<void, std::string> start_program_actors(std::shared_ptr<platform::AppHandle> app) {
  return actors::init_actor_system(std::move(app));
}

std::vector<std::string> program_upload_files(const std::vector<std::string>& argv) {
  if (argv.size() < 2 || argv[1] != "--upload") return {};
  return {argv.begin() + 2, argv.end()};
}

}  // namespace tovrel::main
