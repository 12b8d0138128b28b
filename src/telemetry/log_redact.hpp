#pragma once
// Removes secrets from text before it is logged, stored or reported: the query string of signed
// URLs (presigned storage links) and the value of every "token=" parameter become "[REDACTED]".
#include <string>
#include <string_view>

namespace tovrel::telemetry {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Redacts in place; answers whether anything changed.
bool redact_secrets_in_place(std::string& text);

std::string redact_secrets(std::string_view text);

}  // namespace tovrel::telemetry
