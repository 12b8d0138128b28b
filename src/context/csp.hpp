#pragma once
// Content-security policies: the directives in their order, their text, the hash source of a
// script, and the origin of a URL in the form a policy can carry.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::context {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};

class ContentSecurityPolicy {
 public:
  ContentSecurityPolicy() = default;
  explicit ContentSecurityPolicy(std::vector<CspDirective> directives);

  const std::vector<CspDirective>& directives() const { return directives_; }
  const CspDirective* find(std::string_view name) const;
  // Each directive followed by ";", directives separated by one space.
  std::string text() const;

  // Appends the sources a directive does not hold yet; a missing directive is left missing.
  void add_sources(std::string_view directive, std::span<const std::string_view> sources);
  void add_source(std::string_view directive, std::string_view source);
  void remove_source(std::string_view directive, std::string_view source);

  friend bool operator==(const ContentSecurityPolicy&, const ContentSecurityPolicy&) = default;

 private:
  std::vector<CspDirective> directives_;
};

// "'sha256-<base64 of the SHA-256 digest>'".
std::string sha256_source(std::string_view bytes);

// "<scheme>://<host>[:<port>]" of an http or https URL, lower case, the default port left out;
// none for any other URL or for a host that is not a DNS name, an IPv4 address or a bracketed
// IPv6 address, so that nothing but an origin ever reaches a policy.
std::optional<std::string> policy_origin(std::string_view url);

// The policy served with an HTML page: the configured policy with the page's hash sources in
// script-src and, when the API base is none of the built-in API origins, its origin in
// connect-src. Without any hash source 'unsafe-inline' leaves script-src, so inline scripts stay
// blocked either way.
ContentSecurityPolicy served_policy(const ContentSecurityPolicy& configured,
                                    std::span<const std::string_view> hash_sources,
                                    std::string_view api_base,
                                    std::span<const std::string> builtin_api_origins);

}  // namespace tovrel::context
