#pragma once
// Answers the window's requests for paths of the application origin out of the embedded table:
// every path that is no file answers the entry page, and HTML carries the served policy.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.hpp"

namespace tovrel::context {

struct AssetResponse {
  int status = 200;
  std::string key;  // the table key that answered
  std::string mime;
  std::string body;
  std::optional<std::string> content_encoding;  // "br" when the body is the stored stream
  std::optional<std::string> content_security_policy;
};

struct ServeOptions {
  // The client decodes brotli itself (a browser on the loopback bridge that accepts "br"):
  // files other than HTML are sent as stored.
  bool brotli_passthrough = false;
};

class AssetServer {
 public:
  using ApiBase = std::function<std::string()>;

  // `api_base` is read on every HTML request (the environment may name another service).
  explicit AssetServer(const AppContext& context, ApiBase api_base = {});
  AssetServer(const AssetTable& assets, const AppConfig& config, ApiBase api_base = {});

  // `target` is the request's path, with or without query and fragment, percent-encoded.
  AssetResponse serve(std::string_view target, ServeOptions options = {}) const;

 private:
  const AssetTable* assets_;
  const AppConfig* config_;
  ApiBase api_base_;
};

// Longest decoded path that is looked up; longer ones answer the entry page.
inline constexpr std::size_t kMaxAssetPathBytes = 4096;

// The path of a request target: query and fragment cut, "%XX" decoded (any other "%" kept),
// a leading "/" ensured and repeated slashes collapsed.
std::string asset_request_path(std::string_view target);

// Content type of a file: recognised from its bytes first, else by the key's extension.
std::string asset_mime_type(std::string_view key, std::string_view bytes);

// The entry page with <meta name="tovrel-api-base" content="..."> first in its head.
std::string with_api_base_meta(std::string_view html, std::string_view api_base);

}  // namespace tovrel::context
