#pragma once
// Standard base64 (RFC 4648 alphabet, with padding), decoded strictly.
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::shared {

std::string base64_encode(std::string_view bytes);

// Only the canonical encoding is accepted: full padding, zero unused bits, no white space
// or other characters. Anything else gives no value.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tovrel::shared
