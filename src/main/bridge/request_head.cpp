#include "main/bridge/request_head.hpp"

#include <algorithm>
#include <array>

#include "shared/text.hpp"

namespace tovrel::main::bridge {
namespace {

// Longer lines are refused by the library anyway.
constexpr std::size_t kMaxRequestLine = 8192;
// More digits could overflow; no body of ours comes near.
constexpr std::size_t kMaxLengthDigits = 18;

constexpr std::array<std::string_view, 10> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
constexpr std::array<std::string_view, 2> kVersions = {"HTTP/1.1", "HTTP/1.0"};

enum class Line { Incomplete, Valid, Invalid };

bool known(std::string_view word, const auto& words, bool complete) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return complete ? w == word : w.starts_with(word); });
}

// What the bytes a connection has sent so far make of its request line: METHOD SP TARGET SP
// HTTP/1.x CRLF, as the library takes it. A prefix that can still become one is Incomplete.
Line request_line(std::string_view head) {
  const auto end = head.find("\r\n");
  const bool whole = end != std::string_view::npos;
  auto line = whole ? head.substr(0, end) : head;
  if (!whole && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kMaxRequestLine) return Line::Invalid;

  const auto method_end = line.find(' ');
  if (!known(line.substr(0, method_end), kMethods, method_end != std::string_view::npos || whole)) {
    return Line::Invalid;
  }
  if (method_end == std::string_view::npos) return whole ? Line::Invalid : Line::Incomplete;
  const auto rest = line.substr(method_end + 1);
  const auto target_end = rest.find(' ');
  const auto target = rest.substr(0, target_end);
  if (std::ranges::any_of(target, [](unsigned char c) { return c < 0x21 || c == 0x7f; }))
    return Line::Invalid;
  if (target_end == std::string_view::npos) return whole ? Line::Invalid : Line::Incomplete;
  if (target.empty()) return Line::Invalid;
  if (!known(rest.substr(target_end + 1), kVersions, whole)) return Line::Invalid;
  return whole ? Line::Valid : Line::Incomplete;
}

bool token_char(unsigned char c) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (shared::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

HeadReader::Outcome HeadReader::scan(std::string_view buffer) {
  if (!line_valid_) {
    switch (request_line(buffer)) {
      case Line::Invalid: return Outcome::Garbage;
      case Line::Incomplete: return Outcome::Incomplete;
      case Line::Valid: break;
    }
    line_valid_ = true;
    line_start_ = search_from_ = buffer.find("\r\n") + 2;
  }
  for (;;) {
    const auto end = buffer.find("\r\n", search_from_);
    if (end == std::string_view::npos) {
      if (buffer.size() > limits_.max_bytes) return Outcome::TooLarge;
      // A line end split between reads starts at the last byte seen.
      search_from_ = std::max(line_start_, buffer.empty() ? 0 : buffer.size() - 1);
      return Outcome::Incomplete;
    }
    if (end + 2 > limits_.max_bytes) return Outcome::TooLarge;
    if (end == line_start_) return finish(buffer, end + 2);
    if (++lines_ > limits_.max_lines) return Outcome::TooLarge;
    line_start_ = search_from_ = end + 2;
  }
}

HeadReader::Outcome HeadReader::finish(std::string_view buffer, std::size_t size) {
  head_ = RequestHead{};
  head_.size = size;
  const auto line_end = buffer.find("\r\n");
  const auto line = buffer.substr(0, line_end);
  const auto method_end = line.find(' ');
  head_.method = line.substr(0, method_end);
  const auto target_end = line.find(' ', method_end + 1);
  head_.target = line.substr(method_end + 1, target_end - method_end - 1);

  std::size_t lengths = 0;
  std::size_t encodings = 0;
  std::size_t hosts = 0;
  std::string_view length;
  std::string_view encoding;
  for (auto start = line_end + 2; start + 2 < size;) {
    const auto end = buffer.find("\r\n", start);
    const auto text = buffer.substr(start, end - start);
    start = end + 2;
    const auto colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Outcome::Malformed;
    const auto name = text.substr(0, colon);
    const auto raw = text.substr(colon + 1);
    if (!std::ranges::all_of(name, token_char) || !std::ranges::all_of(raw, value_char))
      return Outcome::Malformed;
    const auto value = trim_spaces(raw);
    head_.headers.emplace_back(name, value);
    if (shared::iequals_ascii(name, "Content-Length")) {
      ++lengths;
      length = value;
    } else if (shared::iequals_ascii(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (shared::iequals_ascii(name, "Host")) {
      ++hosts;
    }
  }
  // Two readers could take different ones for the host asked for.
  if (hosts > 1) return Outcome::Malformed;
  // A body whose length two readers could take differently is refused, not guessed at.
  if (lengths > 1 || encodings > 1 || (lengths == 1 && encodings == 1)) return Outcome::Malformed;
  if (encodings == 1) {
    if (!shared::iequals_ascii(encoding, "chunked")) return Outcome::Malformed;
    head_.body.reset();
  }
  if (lengths == 1) {
    if (length.empty() || length.size() > kMaxLengthDigits ||
        !std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; })) {
      return Outcome::Malformed;
    }
    std::size_t value = 0;
    for (const char c : length) value = value * 10 + static_cast<std::size_t>(c - '0');
    head_.body = value;
  }
  return Outcome::Complete;
}

}  // namespace tovrel::main::bridge
