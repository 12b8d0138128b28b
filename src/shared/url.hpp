#pragma once
// URLs as browsers parse them (the WHATWG URL Standard, for the forms this program meets):
// absolute and relative parsing, the serialised form, and the form-encoded query codec.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::shared {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  // None when the URL has no authority ("tovrel:upload"); a special scheme's host is lower
  // case, any other keeps its case.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;       // none when absent or the scheme's default
  std::vector<std::string> path;           // segments of a hierarchical path, percent-encoded
  std::optional<std::string> opaque_path;  // the whole path of "mailto:a@b" or "tovrel:upload"
  std::optional<std::string> query;        // without the "?"
  std::optional<std::string> fragment;     // without the "#"

  // http, https, ws, wss, ftp or file.
  bool special() const;
  // "/a/b" ("" for a URL without segments), or the opaque path.
  std::string pathname() const;
  // The whole serialised URL.
  std::string href() const;
};

// Parses `input` as an absolute URL. The error describes the fault ("relative URL without a
// base", "empty host", "invalid port number", ...).
std::expected<Url, std::string> parse_url(std::string_view input);
// Parses `input` as a reference relative to `base` (an absolute URL stands on its own).
std::expected<Url, std::string> parse_url(std::string_view input, const Url& base);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded pairs in order: split at "&" (empty pieces skipped), then at
// the first "="; "+" is a space, "%XX" a byte; bytes that are not UTF-8 become U+FFFD.
FormPairs parse_form(std::string_view query);
// One name or value in form encoding: space as "+", bytes other than ASCII letters, digits and
// "*-._" as "%XX".
std::string encode_form_component(std::string_view text);
std::string serialize_form(const FormPairs& pairs);
// Adds one pair to the URL's query, which is written again in form encoding.
void append_form_pair(Url& url, std::string_view name, std::string_view value);

}  // namespace tovrel::shared
