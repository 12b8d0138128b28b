/*
 * Turns a request target into a response out of the embedded table. The target is reduced to a
 * lookup path, resolve() finds an entry or falls back to the entry page, and serve() passes on the
 * stored brotli stream or decompresses it. HTML is decompressed whatever the options say, because
 * its policy is built per request and the entry page also gets the API base written into its head.
 * The server keeps pointers to the table and the configuration, which must outlive it.
 */
#include "context/asset_server.hpp"

#include <array>

#include "shared/api_url.hpp"
#include "shared/html.hpp"
#include "shared/text.hpp"

namespace tovrel::context {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  // Looks at the last path segment alone, so the dot in "/v1.2/file" does not count as the start
  // of an extension.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Index just past the ">" of the first <head> tag, or of the doctype when there is no head.
std::size_t head_insertion_point(std::string_view html) {
  // Offsets found in the lowered copy are used on the original text, so lowering must not change
  // the length.
  const std::string lower = shared::to_lower_ascii(html);
  for (std::size_t at = lower.find("<head"); at != std::string::npos;
       at = lower.find("<head", at + 1)) {
    // "<head" is 5 characters long; checking the one after it keeps "<header>" from being taken
    // for the head.
    const std::size_t after = at + 5;
    if (after < lower.size() &&
        (lower[after] == '>' || lower[after] == ' ' || lower[after] == '\t' ||
         lower[after] == '\n' || lower[after] == '\r' || lower[after] == '/')) {
      const auto close = lower.find('>', after);
      if (close != std::string::npos) return close + 1;
    }
  }
  if (lower.starts_with("<!doctype")) {
    const auto close = lower.find('>');
    if (close != std::string::npos) return close + 1;
  }
  return 0;
}

const AssetEntry* resolve(const AssetTable& assets, const std::string& path) {
  if (path.size() <= kMaxAssetPathBytes) {
    // For "/docs/" the third candidate starts as "/docs//index.html" and is collapsed to the key
    // "/docs/index.html".
    const std::array<std::string, 3> candidates = {path, path + ".html",
                                                   asset_request_path(path + "/index.html")};
    for (const auto& key : candidates) {
      if (const auto* entry = assets.find(key)) return entry;
    }
  }
  // Null only when the table has no entry page; serve() answers that with 404.
  return assets.find(kEntryPageKey);
}

}  // namespace

std::string asset_request_path(std::string_view target) {
  const auto cut = target.find_first_of("?#");
  const std::string_view raw = target.substr(0, cut);
  std::string decoded;
  decoded.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding comes before the collapsing below, so
    // "/a%2F/b" ends up as "/a/b".
    if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
        hex_value(raw[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      decoded += raw[i];
    }
  }
  std::string out = "/";
  for (char c : decoded) {
    if (c == '/' && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::string asset_mime_type(std::string_view key, std::string_view bytes) {
  struct Magic {
    std::string_view bytes;
    const char* mime;
  };
  // The icon signature begins with a zero byte and needs its explicit length: taken as a plain C
  // string it would be empty, and an empty signature matches every file.
  static constexpr std::array<Magic, 7> kMagic = {{
      {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string_view("\xff\xd8\xff", 3), "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
  }};
  for (const auto& m : kMagic) {
    if (starts_with_bytes(bytes, m.bytes)) return m.mime;
  }
  // Bytes 4 to 7 of a RIFF file hold its size, so they are left out of the comparison.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return "image/webp";

  const std::string ext = shared::to_lower_ascii(extension_of(key));
  // A key without an extension is treated as binary, while an unrecognised extension falls through
  // to HTML.
  if (ext.empty()) return "application/octet-stream";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  return "text/html";
}

std::string with_api_base_meta(std::string_view html, std::string_view api_base) {
  const std::size_t at = head_insertion_point(html);
  std::string out;
  out.reserve(html.size() + api_base.size() + 64);
  out.append(html.substr(0, at));
  out += "<meta name=\"tovrel-api-base\" content=\"";
  out += shared::escape_html_attribute(api_base);
  out += "\">";
  out.append(html.substr(at));
  return out;
}

AssetServer::AssetServer(const AppContext& context, ApiBase api_base)
    : AssetServer(context.assets(), context.config(), std::move(api_base)) {}

AssetServer::AssetServer(const AssetTable& assets, const AppConfig& config, ApiBase api_base)
    : assets_(&assets), config_(&config), api_base_(std::move(api_base)) {
  if (!api_base_) api_base_ = [] { return shared::get_api_url(); };
}

AssetResponse AssetServer::serve(std::string_view target, ServeOptions options) const {
  AssetResponse response;
  const AssetEntry* entry = resolve(*assets_, asset_request_path(target));
  if (entry == nullptr) {
    response.status = 404;
    return response;
  }
  response.key = entry->key;
  response.mime = entry->mime;
  const bool html = response.mime == "text/html";
  if (options.brotli_passthrough && !html) {
    response.body = assets_->stored(*entry);
    response.content_encoding = "br";
    return response;
  }
  auto bytes = assets_->read(*entry);
  if (!bytes) {
    response.status = 500;
    return response;
  }
  response.body = std::move(*bytes);
  if (html) {
    // Read once per request, so that the policy and the meta tag name the same API base.
    const std::string api_base = api_base_();
    const auto sources = assets_->hash_sources(entry->key);
    response.content_security_policy =
        served_policy(config_->csp, sources, api_base, config_->builtin_api_origins).text();
    if (entry->key == kEntryPageKey) response.body = with_api_base_meta(response.body, api_base);
  }
  return response;
}

}  // namespace tovrel::context
