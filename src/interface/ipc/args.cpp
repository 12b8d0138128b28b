#include "interface/ipc/args.hpp"

#include <fmt/format.h>

namespace tovrel::interface::ipc {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace tovrel::interface::ipc
