/*
 * Lower-cases, normalises, checks, repairs, escapes and shortens text. sequence_length holds the
 * rules for well-formed UTF-8: is_valid_utf8, lossy_utf8 and escape_bytes step through the text
 * with it, and the Unicode functions repair their input with lossy_utf8 before GLib sees it.
 * control_at likewise decides what counts as a control character for both escaping functions. No
 * state is kept between calls.
 */
#include "shared/text.hpp"

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tovrel::shared {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at text[i], or 0 when it is ill-formed; in that
// case `bad` receives the length of the maximal ill-formed subpart to skip (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& bad) {
  // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. The caller
  // must pass an i inside the text.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Range allowed for the second byte. Four lead bytes narrow it: E0 and F0 to refuse overlong
  // forms, ED to refuse surrogates, F4 to refuse values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so just this one byte is
    // skipped.
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      // The k bytes before this one were a valid beginning and are skipped together; the offending
      // byte is looked at again as a possible lead. E2 82 41 gives bad = 2, then "A".
      bad = k;
      return 0;
    }
  }
  return need;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_utf8(std::string& out, gunichar c) {
  char buf[6];
  const gint n = g_unichar_to_utf8(c, buf);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Per code point, never through the process locale: g_utf8_strdown follows LC_CTYPE, and
// under a Turkish locale "I" would become a dotless "ı", which breaks the error classifiers.
std::string to_lower_unicode(std::string_view text) {
  // ASCII text needs no tables or repair, and the result is the same.
  if (is_ascii(text)) return to_lower_ascii(text);
  const std::string valid = lossy_utf8(text);
  std::vector<gunichar> chars;
  chars.reserve(valid.size());
  // g_utf8_next_char trusts the lead byte for the step, so this loop must run on the repaired text
  // and not on the argument.
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    chars.push_back(g_utf8_get_char(p));
  }
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const gunichar c = chars[i];
    // Handled apart because g_unichar_tolower returns one code point and this letter needs two.
    if (c == 0x130) {  // capital I with dot above: "i" plus combining dot
      out += 'i';
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      // Only the direct neighbours are looked at. The last sigma of "ΟΔΟΣ" has a letter before it
      // and none after, so it becomes "ς"; a sigma standing alone becomes "σ".
      const bool after_letter = i > 0 && g_unichar_isalpha(chars[i - 1]);
      const bool before_letter = i + 1 < chars.size() && g_unichar_isalpha(chars[i + 1]);
      append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

std::string to_nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const std::string valid = lossy_utf8(text);
  gchar* composed =
      g_utf8_normalize(valid.data(), static_cast<gssize>(valid.size()), G_NORMALIZE_NFC);
  // GLib returns null when it cannot normalise; the repaired text is then the answer. Otherwise
  // the result is a new string that has to be released with g_free once copied.
  if (composed == nullptr) return valid;
  std::string out(composed);
  g_free(composed);
  return out;
}

std::string os_error_text(int errnum) {
  // Unlike strerror, this GNU function does not translate, and it returns null for an unknown
  // number. Error 2 reads "No such file or directory (os error 2)".
  const char* description = strerrordesc_np(errnum);
  if (description == nullptr) return fmt::format("Unknown error {} (os error {})", errnum, errnum);
  return fmt::format("{} (os error {})", description, errnum);
}

std::string hex_lower(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    // High four bits first: 0x2f gives "2f". With a count of 0 the bytes are never read.
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    const std::size_t len = sequence_length(text, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    const std::size_t len = sequence_length(text, i, bad);
    if (len == 0) {
      out += kReplacement;
      // bad is at least 1, so the loop moves forward even on ill-formed input.
      i += bad;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

void append_escaped_control(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
  }
}

// The control character that starts at `i` and its length in bytes (0: none): C0, DEL, the C1
// controls (U+0080-U+009F) and the line and paragraph separators (U+2028, U+2029), which some
// readers take for line ends.
std::pair<std::size_t, char32_t> control_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    // Past the end this reads as 0, which matches none of the later bytes tested below, so a
    // cut-off sequence is not taken for a control.
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const auto first = byte(0);
  if (first < 0x20 || first == 0x7f) return {1, first};
  if (first == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return {2, byte(1)};
  if (first == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9))
    return {3, 0x2000 + (byte(2) - 0x80)};
  return {0, 0};
}

}  // namespace

bool holds_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i).first != 0) return true;
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  if (!holds_controls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    if (const auto [n, c] = control_at(text, i); n != 0) {
      append_escaped_control(out, c);
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string escape_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 1;
    const std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      }
      i += bad;
      continue;
    }
    // Here n is at least 1, so a length of 0 from control_at never matches and ordinary characters
    // are copied whole.
    if (const auto [length, c] = control_at(text, i); length == n) {
      append_escaped_control(out, c);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string cut_echo(std::string_view text, std::size_t limit) {
  std::string out(text);
  cut_echo_in_place(out, limit);
  return out;
}

void cut_echo_in_place(std::string& text, std::size_t limit) {
  // A text of exactly `limit` bytes stays as it is. The note added below comes on top of the
  // limit, so a shortened text can end up longer than `limit`.
  if (text.size() <= limit) return;
  const std::size_t full = text.size();
  std::size_t end = limit;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // text[end] is the first byte dropped, so the cut falls before a whole character. "aéé" has 5
  // bytes; with a limit of 2 the cut moves back to 1 and gives "a… (5 bytes)".
  text.resize(end);
  text += fmt::format("… ({} bytes)", full);
}

}  // namespace tovrel::shared
