/*
 * Parses, resolves and writes URLs, and reads and writes form-encoded queries. Input passes
 * through clean_input, then a Parser walks it byte by byte as a state machine that fills one Url,
 * taking what is missing from an optional base. Hosts go through parse_host, which tells bracketed
 * IPv6, IPv4 and domain names apart. The parser stores components in their final, encoded
 * spelling, so pathname and href only join them. Parse errors are the fixed texts below. The form
 * functions use an encoding of their own, in which a space is "+".
 */
#include "shared/url.hpp"

#include <glib.h>

#include <array>
#include <limits>

#include "shared/text.hpp"

namespace tovrel::shared {
namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";
// End of input where characters are read as int. Being negative, it differs from every byte, NUL
// included.
constexpr int kEnd = -1;

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdn = "invalid international domain name";
constexpr std::string_view kBadDomainChar = "invalid domain character";

// Which bytes must be percent-encoded in each part of a URL. The sets build on one another: Path
// contains Query and Userinfo contains Path, so a character added to Query also widens
// SpecialQuery, Path and Userinfo.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and all bytes of non-ASCII characters are encoded in each set. "%" is in none of
  // them, so an escape already in the input is not encoded a second time.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_byte_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0x0F]);
}

void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c, set)) {
    append_byte_escape(out, c);
  } else {
    out.push_back(ch);
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// Takes an int so that kEnd can be passed straight in: it gives -1 and ends the digit loop in
// parse_ipv6.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only "%" with two hexadecimal digits is an escape; "%zz" or a cut-off "%4" is copied as it
    // stands. The result can hold any bytes, which is why the callers put it through lossy_utf8.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  // "file" is special but has no default port, so it is named here. For special schemes the parser
  // reads a backslash as a slash and the host as a domain name.
  return scheme == "file" || default_port(scheme).has_value();
}

bool is_windows_drive_letter(std::string_view s) {
  // The "|" form is accepted as input; the Path state turns it into ":" when it becomes the first
  // segment of a file URL.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }

// Escapes in a path are kept as written, so the encoded spellings of a dot have to be recognised
// here; otherwise "%2E%2e" would be stored as an ordinary segment.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  // Tested after decoding and conversion to ASCII, so a "%" still present did not belong to a
  // valid escape or was itself written as one.
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; none when it is not a number. Values
// beyond 32 bits are clamped so they still fail the range checks.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "010" is octal and gives 8, "08" gives none because 8 is no octal digit, and "0x" with nothing
  // after it gives 0. A lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Capping in every round prevents overflow on long digit runs: 2^40 * 16 + 15 still fits in 64
    // bits, and 2^40 is above the largest limit in parse_ipv4, 2^32.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

// The parts are views into the argument, which must outlive them. There is at least one part even
// for empty text, so callers may use back() without a test; "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kBadIpv4));
  }
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the limit is 2^24; the address starts at 1, 127 << 24 is added, and the result is 127.0.0.1.
  // With four numbers the limit is 256.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string(kBadIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces and writes them back in one form:
// lower case, no leading zeros, the longest zero run shortened. `piece` is the next index to fill;
// `compress` is the index just after the "::", empty when there was none.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : kEnd;
  };
  const auto fail = [] { return std::unexpected(std::string(kBadIpv6)); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return fail();
    // The colon that ends a piece is consumed with it, so a colon here is the second of a "::".
    // Just one is allowed. It takes up a piece itself and so stands for at least one zero.
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read begin an embedded IPv4 address, so they are taken back and read again
      // as decimal. The address fills two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != kEnd) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          const unsigned digit = at(p) - '0';
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A number that starts with 0 may not go on: "0" passes, "01" does not.
            return fail();
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused. "1::" passes, because the next round
      // reads its second colon.
      if (at(p) == kEnd) return fail();
    } else if (at(p) != kEnd) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end. For "::1" the 1 sits at index 1, with
    // compress 1 and piece 2, so one swap takes it to index 7 and leaves zeros before it.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> zeros;
  // Starting at 1 keeps a lone zero piece as "0", and the strict comparison keeps the first of two
  // equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      zeros = i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  bool skipping = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping && address[i] == 0) continue;
    skipping = false;
    if (zeros == i) {
      // The piece before the run has already written its colon, so one more completes the "::"; at
      // index 0 there is none and both are written. 1:0:0:0:0:0:0:2 becomes "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      skipping = true;
      continue;
    }
    static constexpr std::string_view kLowerHex = "0123456789abcdef";
    std::string digits;
    unsigned v = address[i];
    do {
      digits.insert(digits.begin(), kLowerHex[v & 0x0F]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out = to_lower_ascii(domain);
  } else {
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    // Null means that GLib could not convert the name. Any other result is a new string, released
    // with g_free after the copy.
    if (converted == nullptr) return std::unexpected(std::string(kBadIdn));
    out = to_lower_ascii(converted);
    g_free(converted);
  }
  if (out.empty()) return std::unexpected(std::string(kBadIdn));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(std::string(kBadIpv6));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return v6;
    return "[" + *v6 + "]";
  }
  // Without a special scheme the host is not decoded or lower-cased; only controls and non-ASCII
  // bytes are encoded. An empty host passes here, and the states decide whether it is allowed.
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string(kBadDomainChar));
      }
    }
    return encoded(input, EncodeSet::C0);
  }
  // The order matters: escapes are decoded and the name converted before forbidden characters are
  // looked for, so "%2F" is refused as the slash it stands for. The IPv4 test comes last and sees
  // the final name.
  const std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string(kBadDomainChar));
    }
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The basic URL parser's state machine, without state overrides.
class Parser {
 public:
  // Only the pointer to the base is kept, so the base must live until run() returns.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  std::expected<Url, std::string> run() {
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      if (auto step = consume(c); !step) return std::unexpected(std::move(step.error()));
      // A state may step p_ back at the end of input so that the next state sees the end as well.
      // The loop therefore stops only when p_ still stands there after consume().
      if (c == kEnd && p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    // The result is moved out, so a Parser serves for a single run.
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(in_.size())
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEnd;
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  bool slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEnd || slash(c) || c == '?' || c == '#'; }
  std::unexpected<std::string> fail(std::string_view why) const {
    return std::unexpected(std::string(why));
  }

  void shorten_path() {
    if (url_.scheme == "file" && url_.path.size() == 1 && url_.path[0].size() == 2 &&
        is_alpha(url_.path[0][0]) && url_.path[0][1] == ':') {
      return;
    }
    if (!url_.path.empty()) url_.path.pop_back();
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // With the base's path and query copied: "?" and "#" start a new query or fragment, anything
  // else is a path relative to the base's.
  void continue_from_base_path(int c) {
    if (c == '?') {
      url_.query = "";
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::Fragment;
    } else if (c != kEnd) {
      url_.query.reset();
      shorten_path();
      state_ = State::Path;
      --p_;
    }
  }

  // Handles one character, or kEnd, in the current state. Stepping p_ back gives the same
  // character to the next state; stepping it forward skips one already looked at. The states share
  // buffer_, so each must leave it empty on handing over, apart from SchemeStart and a drive
  // letter in FileHost.
  std::expected<void, std::string> consume(int c) {
    switch (state_) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer_.push_back(lower(c));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          --p_;
        }
        return {};

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(lower(c));
        } else if (c == ':') {
          url_.scheme = std::exchange(buffer_, {});
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path = "";
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          url_.scheme.clear();
          state_ = State::NoScheme;
          // There was no scheme after all, as in "a/b". The loop's increment turns -1 into 0, and
          // the input is read again from its start.
          p_ = -1;
        }
        return {};

      case State::NoScheme:
        if (base_ == nullptr) return fail(kNoBase);
        // A base such as "mailto:a" has no segments to resolve against, so only a new fragment can
        // be applied to it.
        if (base_->opaque_path && c != '#') return fail(kOpaqueBase);
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment = "";
          state_ = State::Fragment;
        } else {
          state_ = base_->scheme == "file" ? State::File : State::Relative;
          --p_;
        }
        return {};

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::Relative;
          --p_;
        }
        return {};

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::Relative:
        // Has to come before slash(c), which looks at the scheme to decide whether a backslash
        // counts.
        url_.scheme = base_->scheme;
        if (slash(c)) {
          state_ = State::RelativeSlash;
          return {};
        }
        copy_authority_from_base();
        url_.path = base_->path;
        url_.query = base_->query;
        continue_from_base_path(c);
        return {};

      case State::RelativeSlash:
        // After two slashes only the base's scheme remains, so "//other/x" names a new host. After
        // one, the base's authority is kept and the path starts afresh.
        if (special() && slash(c)) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        return {};

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::Authority;
          --p_;
        }
        return {};

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char b : buffer_) {
            if (b == ':' && !password_seen_) {
              password_seen_ = true;
              continue;
            }
            append_encoded(password_seen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return fail(kEmptyHost);
          // No further "@" came, so the buffered text is host and port. p_ goes back to just
          // before its first character, and the Host state reads it again.
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return {};

      case State::Host:
        // Within brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer_, special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::Port;
        } else if (ends_authority(c)) {
          --p_;
          if (special() && buffer_.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer_, special());
          if (!host) return std::unexpected(std::move(host.error()));
          url_.host = std::move(*host);
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        return {};

      case State::Port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
          // Fails once there are more than five digits after leading zeros, which also keeps
          // std::stoul within range. "000080" passes, since its first non-zero digit is at index
          // 4, not below 6 - 5 = 1.
          if (buffer_.size() > 5 && buffer_.find_first_not_of('0') < buffer_.size() - 5) {
            return fail(kBadPort);
          }
        } else if (ends_authority(c)) {
          if (!buffer_.empty()) {
            const unsigned long port = std::stoul(buffer_);
            if (port > std::numeric_limits<std::uint16_t>::max()) return fail(kBadPort);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --p_;
        } else {
          return fail(kBadPort);
        }
        return {};

      case State::File:
        url_.scheme = "file";
        url_.host = "";
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          continue_from_base_path(c);
        } else {
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") url_.host = base_->host;
          state_ = State::Path;
          --p_;
        }
        return {};

      case State::FileHost:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::Path;  // the buffer goes on as the first path segment
          } else if (buffer_.empty()) {
            url_.host = "";
            state_ = State::PathStart;
          } else {
            auto host = parse_host(buffer_, true);
            if (!host) return std::unexpected(std::move(host.error()));
            // "localhost" is stored as the empty host, so both spellings give the same URL.
            url_.host = *host == "localhost" ? "" : std::move(*host);
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        return {};

      case State::PathStart:
        if (special()) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEnd) {
          state_ = State::Path;
          if (c != '/') --p_;
        }
        return {};

      case State::Path:
        if (c == kEnd || slash(c) || c == '?' || c == '#') {
          if (is_double_dot(buffer_)) {
            shorten_path();
            // When the dots are the last segment, an empty one follows to keep the closing slash:
            // "/a/b/.." becomes "/a/".
            if (!slash(c)) url_.path.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash(c)) url_.path.emplace_back();
          } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            url_.query = "";
            state_ = State::Query;
          } else if (c == '#') {
            url_.fragment = "";
            state_ = State::Fragment;
          }
        } else {
          append_encoded(buffer_, static_cast<char>(c), EncodeSet::Path);
        }
        return {};

      case State::OpaquePath:
        if (c == '?') {
          url_.query = "";
          state_ = State::Query;
        } else if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEnd) {
          append_encoded(*url_.opaque_path, static_cast<char>(c), EncodeSet::C0);
        }
        return {};

      case State::Query:
        if (c == '#') {
          url_.fragment = "";
          state_ = State::Fragment;
        } else if (c != kEnd) {
          append_encoded(*url_.query, static_cast<char>(c),
                         special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        return {};

      case State::Fragment:
        if (c != kEnd) append_encoded(*url_.fragment, static_cast<char>(c), EncodeSet::Fragment);
        return {};
    }
    return {};
  }

  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  // Signed because it can stand at -1 until the loop's increment.
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  // Stays set after an "@", so in "u:a@b@h" the later "%40b" is added to the password.
  bool password_seen_ = false;
  bool inside_brackets_ = false;
};

// Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
std::string clean_input(std::string_view input) {
  // Repairing comes first, so the Parser can encode byte by byte and still produce escapes of
  // well-formed UTF-8.
  const std::string text = lossy_utf8(input);
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // Every segment brings its own slash: no segments give an empty text, one empty segment gives
  // "/".
  for (const auto& segment : path) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  // Credentials and port are written only together with a host.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";  // keeps "//" at the start of the path from reading as an authority
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view input) {
  return Parser(clean_input(input), nullptr).run();
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url& base) {
  return Parser(clean_input(input), &base).run();
}

FormPairs parse_form(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", add no pair. Repeated names are all kept, in order, and a
    // name without "=" gets an empty value.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    for (auto* part : {&name, &value}) {
      for (char& c : *part) {
        // Must happen before percent-decoding, or a real plus written as "%2B" would turn into a
        // space: "1%2B2+3" reads as "1+2 3".
        if (c == '+') c = ' ';
      }
      *part = lossy_utf8(percent_decode(*part));
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::string encode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // "+" ends up here as "%2B", which keeps it apart from an encoded space when parse_form
      // reads it back.
      append_byte_escape(out, c);
    }
  }
  return out;
}

std::string serialize_form(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so an empty `out` means that this is the first one.
    if (!out.empty()) out.push_back('&');
    out += encode_form_component(name);
    out.push_back('=');
    out += encode_form_component(value);
  }
  return out;
}

void append_form_pair(Url& url, std::string_view name, std::string_view value) {
  // The whole query is read and written again, so existing pairs can change their spelling:
  // "a&b=%20" plus c=1 becomes "a=&b=+&c=1". A missing query counts as empty.
  FormPairs pairs = parse_form(url.query.value_or(""));
  pairs.emplace_back(std::string(name), std::string(value));
  url.query = serialize_form(pairs);
}

}  // namespace tovrel::shared
