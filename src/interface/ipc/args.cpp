#include "interface/ipc/args.hpp"

#include <fmt/format.h>

#include "shared/text.hpp"

namespace tovrel::interface::ipc {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view detail) {
  // A detail quotes a value already cut; the net catches the parser's texts, whose last token
  // read may be a value of any size.
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command,
                     shared::cut_echo(detail, shared::kEchoLimit + 256));
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace tovrel::interface::ipc
