/*
 * Parses a comma-separated directive text into a list ordered from longest target to shortest,
 * then answers each query from the first entry whose target is a prefix of the one asked about.
 * Levels are kept as integers in the order of the Level enum, where a higher number is more
 * severe, so passing is a single comparison. Parsing is all or nothing, and the variable's reader
 * falls back to the default directives when it fails.
 */
#include "telemetry/filter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "shared/text.hpp"

namespace tovrel::telemetry {
namespace {

// One above the highest level, so the comparison in enabled() fails for every level.
constexpr int kOff = static_cast<int>(Level::Error) + 1;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using shared::iequals_ascii;

// Level names (any case) and the numbers 0 (off) to 5 (trace).
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", kOff}};
  for (const auto& [name, value] : kNames) {
    if (iequals_ascii(s, name)) return value;
  }
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') {
    const int n = s[0] - '0';
    // The digits count verbosity, the reverse of the enum: "5" gives 0 (Trace), "3" gives 2 (Info)
    // and "1" gives 4 (Error).
    return n == 0 ? kOff : 5 - n;
  }
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '[' || c == ']' || c == '{' || c == '}' || c == ' ' || c == '\t' || c == '=';
  });
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80. Surrogates and values above 0x10FFFF fail as well.
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<DirectiveFilter> DirectiveFilter::parse(std::string_view text) {
  DirectiveFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = trim(text.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    Directive d;
    // The order of these cases matters: a bare word is tried as a level before it is taken as a
    // target, so "debug" sets the level for all targets while "app" lets everything under app
    // through. An empty target before "=" is an error.
    if (const auto eq = part.rfind('='); eq != std::string_view::npos) {
      const auto target = trim(part.substr(0, eq));
      const auto level = parse_level(trim(part.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      d = {std::string(target), *level};
    } else if (const auto level = parse_level(part)) {
      d = {std::string(), *level};
    } else if (valid_target(part)) {
      d = {std::string(part), static_cast<int>(Level::Trace)};
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
    filter.directives_.push_back(std::move(d));
  }
  // Puts the longest target first, which enabled() relies on, and the empty catch-all target last.
  // With "info,app=warn" an Info event from "app::db" meets app=warn first and is dropped.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

DirectiveFilter DirectiveFilter::from_variable(const char* value) {
  if (value != nullptr && valid_utf8(value)) {
    if (auto parsed = parse(value)) return std::move(*parsed);
  }
  return *parse(kDefaultDirectives);
}

bool DirectiveFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // A plain text prefix, not a module boundary: "app" also matches "apple".
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.min_level;
  }
  return false;
}

void install_filter(DirectiveFilter filter) {
  set_filter([f = std::move(filter)](Level level, std::string_view target) {
    return f.enabled(level, target);
  });
}

}  // namespace tovrel::telemetry
