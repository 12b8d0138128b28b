#pragma once
// Text helpers: lower-casing, UTF-8 checks and repair, and the OS error text form.
#include <string>
#include <string_view>

namespace tovrel::shared {

// Full Unicode lower-casing ("NÃO" -> "não"). Bytes that are not UTF-8 become U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// Lower-cases A-Z only; every other byte stays as it is.
std::string to_lower_ascii(std::string_view text);

// "<description> (os error N)", the description in English whatever the process locale.
std::string os_error_text(int errnum);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// ill-formed subpart).
std::string lossy_utf8(std::string_view text);

}  // namespace tovrel::shared
