#pragma once
// Removes secrets from text before it is logged, stored or reported: the query string of signed
// URLs (presigned storage links, also written with "\/" escapes inside JSON) and the value of
// every "token=" parameter become "[REDACTED]". A link ends at white space or a quote; the
// punctuation after it and everything around it stay as they were.
#include <string>
#include <string_view>

namespace tovrel::telemetry {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Redacts in place; answers whether anything changed.
bool redact_secrets_in_place(std::string& text);

std::string redact_secrets(std::string_view text);

}  // namespace tovrel::telemetry
