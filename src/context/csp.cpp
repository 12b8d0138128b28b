/*
 * Holds a content-security policy as an ordered list of directives and derives from it the one
 * served with a page. served_policy() copies the configured policy, adjusts script-src by the
 * page's hashes and adds the API origin that policy_origin() extracts. Everything is written out
 * as plain text, so the host checks keep separators such as spaces and semicolons out of an
 * origin.
 */
#include "context/csp.hpp"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

#include "shared/base64.hpp"
#include "shared/url.hpp"

namespace tovrel::context {
namespace {

bool dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Capital letters are refused, so the host must arrive in lower case. An IPv4 address passes as
  // digits and dots.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool ipv6_literal(std::string_view host) {
  if (host.empty()) return false;
  // Tests the characters, not the address grammar; a zone suffix fails on its "%".
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
  });
}

}  // namespace

ContentSecurityPolicy::ContentSecurityPolicy(std::vector<CspDirective> directives)
    : directives_(std::move(directives)) {}

const CspDirective* ContentSecurityPolicy::find(std::string_view name) const {
  for (const auto& d : directives_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ' ';
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
    out += ';';
  }
  return out;
}

void ContentSecurityPolicy::add_sources(std::string_view directive,
                                        std::span<const std::string_view> sources) {
  for (auto& d : directives_) {
    if (d.name != directive) continue;
    for (const auto s : sources) {
      // Compared against the growing list, so a source repeated within the input is also added
      // just once.
      if (std::find(d.sources.begin(), d.sources.end(), s) == d.sources.end())
        d.sources.emplace_back(s);
    }
  }
}

void ContentSecurityPolicy::add_source(std::string_view directive, std::string_view source) {
  add_sources(directive, std::span<const std::string_view>(&source, 1));
}

void ContentSecurityPolicy::remove_source(std::string_view directive, std::string_view source) {
  for (auto& d : directives_) {
    if (d.name == directive) std::erase(d.sources, source);
  }
}

std::string sha256_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return "'sha256-" +
         shared::base64_encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

std::optional<std::string> policy_origin(std::string_view url) {
  const auto parsed = shared::parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // Credentials would not belong to an origin, so such a URL is refused rather than stripped.
  if (!parsed->username.empty() || !parsed->password.empty() || !parsed->host) return std::nullopt;
  const std::string& host = *parsed->host;
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  // The brackets are cut off for the check only; the origin below keeps them, as a URL needs them
  // around an IPv6 host.
  if (bracketed ? !ipv6_literal(std::string_view(host).substr(1, host.size() - 2))
                : !dns_name(host)) {
    return std::nullopt;
  }
  std::string origin = parsed->scheme + "://" + host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

ContentSecurityPolicy served_policy(const ContentSecurityPolicy& configured,
                                    std::span<const std::string_view> hash_sources,
                                    std::string_view api_base,
                                    std::span<const std::string> builtin_api_origins) {
  // Works on a copy, because the configured policy is shared by all requests.
  ContentSecurityPolicy policy = configured;
  if (hash_sources.empty()) {
    policy.remove_source("script-src", "'unsafe-inline'");
  } else {
    // 'unsafe-inline' may stay here: browsers that understand hash sources ignore it once the
    // directive holds one.
    policy.add_sources("script-src", hash_sources);
  }
  // An API base that yields no origin leaves connect-src as configured.
  if (const auto origin = policy_origin(api_base)) {
    const bool builtin = std::find(builtin_api_origins.begin(), builtin_api_origins.end(),
                                   *origin) != builtin_api_origins.end();
    if (!builtin) policy.add_source("connect-src", *origin);
  }
  return policy;
}

}  // namespace tovrel::context
