#pragma once
// Text helpers: lower-casing, UTF-8 checks and repair, and the OS error text form.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovrel::shared {

// Full Unicode lower-casing ("NÃO" -> "não"). Bytes that are not UTF-8 become U+FFFD first.
std::string to_lower_unicode(std::string_view text);

// Unicode canonical composition (NFC): "e" + U+0301 -> "é". Bytes that are not UTF-8 become
// U+FFFD first.
std::string to_nfc(std::string_view text);

// Lower-cases A-Z only; every other byte stays as it is.
std::string to_lower_ascii(std::string_view text);

// Byte-exact substring test.
bool contains(std::string_view text, std::string_view part);

// Equality ignoring ASCII case only.
bool iequals_ascii(std::string_view a, std::string_view b);

// "<description> (os error N)", the description in English whatever the process locale.
std::string os_error_text(int errnum);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t count);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// ill-formed subpart).
std::string lossy_utf8(std::string_view text);

// Longest echo of an outside value in an error text or a log field.
inline constexpr std::size_t kEchoLimit = 1024;

// The text when it fits in `limit` bytes, else its first bytes up to a whole character and
// "… (N bytes)", N the full size.
std::string cut_echo(std::string_view text, std::size_t limit = kEchoLimit);
void cut_echo_in_place(std::string& text, std::size_t limit = kEchoLimit);

// Control characters (below 0x20, DEL, U+0080-U+009F, U+2028 and U+2029) written as "\n",
// "\r", "\t" or "\uXXXX", so that a text from outside never starts a line of its own nor moves
// a terminal's cursor.
std::string escape_controls(std::string_view text);
bool holds_controls(std::string_view text);

// escape_controls, and every byte of an ill-formed UTF-8 sequence as "\xNN": a name that is
// not text, shown as it is.
std::string escape_bytes(std::string_view text);

// A text in its debug form: quoted, with quotes, backslashes and line breaks escaped.
std::string debug_string(std::string_view text);

// Some(<debug form>) or None, as optional values are shown in logs and status texts.
template <class T>
std::string debug_option(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "Some(" + debug_string(*value) + ")";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

}  // namespace tovrel::shared
