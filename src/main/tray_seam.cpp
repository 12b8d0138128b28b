#include "main/tray_seam.hpp"

namespace tovrel::main {

std::expected<void, std::string> create_program_tray(std::shared_ptr<platform::AppHandle>) {
  return {};
}

void start_program_tray_polling(std::shared_ptr<platform::AppHandle>) {}

}  // namespace tovrel::main
