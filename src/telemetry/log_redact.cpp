#include "telemetry/log_redact.hpp"

#include <cstddef>

namespace tovrel::telemetry {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::size_t ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Characters that end a URL embedded in running text, JSON or a quoted debug form. A backslash
// ends it too, unless it escapes a "/" or a character code (links written by JSON encoders as
// "https:\/\/h\/p?a=1\u0026b=2").
bool ends_url(std::string_view text, std::size_t i) {
  switch (text[i]) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '`': return true;
    case '\\':
      return i + 1 >= text.size() ||
             (text[i + 1] != '/' && text[i + 1] != '\\' && text[i + 1] != 'u');
    default: return false;
  }
}

// Characters that end a parameter value.
bool ends_value(std::string_view text, std::size_t i) {
  const char c = text[i];
  return ends_url(text, i) || c == '&' || c == ',' || c == ';' || c == '#';
}

// Punctuation right after a link belongs to the sentence around it ("...?sig=x: timed out").
bool trails_text(char c) {
  switch (c) {
    case ':':
    case '.':
    case ',':
    case ';':
    case ')':
    case ']':
    case '}':
    case '!':
    case '?': return true;
    default: return false;
  }
}

// sig, signature, X-Amz-Signature and the other "...Signature" names of signed links.
bool is_signature_name(std::string_view name) {
  return iequals(name, "sig") || iends_with(name, "signature");
}

// Parameters are split at "&", also written as "\u0026" or "&amp;" in escaped text.
bool query_is_signed(std::string_view query) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    std::size_t next = end == std::string_view::npos ? end : end + 1;
    const std::size_t escaped = ifind(query, "\\u0026", start);
    if (escaped != std::string_view::npos && escaped < end) {
      end = escaped;
      next = escaped + 6;
    }
    if (end == std::string_view::npos) end = query.size();
    std::string_view param = query.substr(start, end - start);
    if (param.starts_with("amp;")) param.remove_prefix(4);
    std::string_view name = param.substr(0, param.find('='));
    if (is_signature_name(name)) return true;
    if (next == std::string_view::npos) break;
    start = next;
  }
  return false;
}

// After "http" or "https" at `at`: the end of "://" (or an escaped "://"), else npos.
std::size_t after_scheme(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != ':') return std::string_view::npos;
  std::size_t i = at + 1;
  int slashes = 0;
  while (i < text.size() && slashes < 2) {
    if (text[i] == '/') {
      ++slashes;
      ++i;
    } else if (text[i] == '\\') {
      ++i;
    } else {
      return std::string_view::npos;
    }
  }
  return slashes == 2 ? i : std::string_view::npos;
}

bool redact_signed_urls(std::string& text) {
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t http = ifind(text, "http", pos);
    if (http == std::string::npos) return changed;
    std::size_t after = http + 4;
    if (after < text.size() && lower(text[after]) == 's') ++after;
    const std::size_t host = after_scheme(text, after);
    if (host == std::string_view::npos) {
      pos = http + 4;
      continue;
    }
    std::size_t end = host;
    while (end < text.size() && !ends_url(text, end)) ++end;
    while (end > host && trails_text(text[end - 1])) --end;
    std::size_t q = text.find('?', host);
    if (q == std::string::npos || q >= end) {
      pos = end;
      continue;
    }
    std::size_t query_end = text.find('#', q);
    if (query_end == std::string::npos || query_end > end) query_end = end;
    std::string_view query(text.data() + q + 1, query_end - q - 1);
    if (!query.starts_with(kRedacted) && query_is_signed(query)) {
      text.replace(q + 1, query_end - q - 1, kRedacted);
      changed = true;
      pos = q + 1 + kRedacted.size();
    } else {
      pos = end;
    }
  }
}

bool redact_tokens(std::string& text) {
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = ifind(text, "token=", pos);
    if (at == std::string::npos) return changed;
    std::size_t start = at + 6;
    if (text.compare(start, kRedacted.size(), kRedacted) == 0) {
      pos = start + kRedacted.size();
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && !ends_value(text, end)) ++end;
    while (end > start && trails_text(text[end - 1])) --end;
    std::string_view value(text.data() + start, end - start);
    if (!value.empty()) {
      text.replace(start, end - start, kRedacted);
      changed = true;
    }
    pos = start + (value.empty() ? 0 : kRedacted.size());
  }
}

}  // namespace

bool redact_secrets_in_place(std::string& text) {
  // Cheap exit for the common case: neither a link nor a token parameter.
  if (ifind(text, "http", 0) == std::string::npos &&
      ifind(text, "token=", 0) == std::string::npos) {
    return false;
  }
  const bool urls = redact_signed_urls(text);
  const bool tokens = redact_tokens(text);
  return urls || tokens;
}

std::string redact_secrets(std::string_view text) {
  std::string out(text);
  redact_secrets_in_place(out);
  return out;
}

}  // namespace tovrel::telemetry
