#include <gtest/gtest.h>

#include <brotli/decode.h>

#include "context/app_config.hpp"
#include "context/asset_server.hpp"
#include "context/fixture_files.hpp"
#include "support/fixture_assets.hpp"

namespace tovrel::context {
namespace {

constexpr const char* kScript = "/assets/index-D3nq8xK2.js";
constexpr const char* kShell = "/assets/shell-Bq7Lp0Zc.js";
constexpr const char* kStyle = "/assets/index-C9vRk2Ts.css";
constexpr const char* kMap = "/assets/index-D3nq8xK2.js.map";
constexpr const char* kLogo = "/logo-tovrel.png";
constexpr const char* kTestApi = "http://127.0.0.1:43210/api";

AssetServer fixture_server(std::string api_base = kTestApi) {
  return AssetServer(embedded_fixture().assets, app_config(), [api_base] { return api_base; });
}

std::string script_src(const std::string& policy) {
  const auto at = policy.find("script-src ");
  return policy.substr(at, policy.find(';', at) - at);
}

std::string connect_src(const std::string& policy) {
  const auto at = policy.find("connect-src ");
  return policy.substr(at, policy.find(';', at) - at);
}

TEST(AssetServer, ServesFilesAndAnswersEveryOtherPathWithTheEntryPage) {
  struct Case {
    std::string target;
    std::string key;
    std::string mime;
  };
  const std::string index(kEntryPageKey);
  const Case cases[] = {
      {"/", index, "text/html"},
      {"", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"/index", index, "text/html"},
      {"/albums", index, "text/html"},
      {"/album/7Hq2/fotos", index, "text/html"},
      {"/queues?status=failed&page=2", index, "text/html"},
      {"/index.html?x=1#top", index, "text/html"},
      {"/assets/", index, "text/html"},
      {"/unknown.xyz", index, "text/html"},
      {kScript, kScript, "text/javascript"},
      {std::string(kScript) + "?v=3", kScript, "text/javascript"},
      {std::string(kScript) + "#part", kScript, "text/javascript"},
      {std::string(kScript) + "?" + std::string(20000, 'q'), kScript, "text/javascript"},
      {"/assets/index%2DD3nq8xK2.js", kScript, "text/javascript"},
      {"//assets///shell-Bq7Lp0Zc.js", kShell, "text/javascript"},
      {kStyle, kStyle, "text/css"},
      {kLogo, kLogo, "image/png"},
      {kMap, kMap, "text/html"},
  };
  const auto files = test::fixture_files();
  const auto server = fixture_server();
  for (const auto& c : cases) {
    const auto r = server.serve(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.key, c.key) << c.target;
    EXPECT_EQ(r.mime, c.mime) << c.target;
    EXPECT_FALSE(r.content_encoding.has_value()) << c.target;
    EXPECT_EQ(r.content_security_policy.has_value(), c.mime == "text/html") << c.target;
    if (c.key != index) {
      EXPECT_TRUE(r.body == files.at(c.key)) << c.target;
    }
  }
}

TEST(AssetServer, PathsOutsideTheTableNeverReachAFile) {
  const std::string cases[] = {
      "/../../etc/passwd",
      "/assets/../../CMakeLists.txt",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/..%2f..%2fetc%2fpasswd",
      "/%2E%2E%5C%2E%2E%5Cetc%5Cpasswd",
      "/assets/index-D3nq8xK2.js/../../../etc/passwd",
      "/index.html%00.js",
      std::string("/assets/index-D3nq8xK2.js") + '\0',
      "/assets/index-D3nq8xK2.js%00",
      "/%zz/%",
      "/\x01\x7f\xff",
      "/" + std::string(kMaxAssetPathBytes + 10, 'a'),
      std::string(200000, '/') + "assets/index-D3nq8xK2.js" + std::string(kMaxAssetPathBytes, '/'),
  };
  const auto server = fixture_server();
  const auto entry = server.serve("/");
  for (const auto& target : cases) {
    const auto r = server.serve(target);
    EXPECT_EQ(r.status, 200) << target.substr(0, 80);
    EXPECT_EQ(r.key, kEntryPageKey) << target.substr(0, 80);
    EXPECT_EQ(r.mime, "text/html") << target.substr(0, 80);
    EXPECT_EQ(r.body, entry.body) << target.substr(0, 80);
  }
}

TEST(AssetServer, PolicyCarriesAHashForEveryScriptAndNoneForAnInjectedOne) {
  const auto files = test::fixture_files();
  const auto r = fixture_server("https://api.tovrel.com/api").serve("/");
  ASSERT_TRUE(r.content_security_policy.has_value());
  const std::string& policy = *r.content_security_policy;
  const std::string scripts = script_src(policy);
  std::size_t hashes = 0;
  for (const auto& [key, bytes] : files) {
    if (!key.ends_with(".js")) continue;
    ++hashes;
    EXPECT_NE(scripts.find(sha256_source(bytes)), std::string::npos) << key;
  }
  EXPECT_EQ(hashes, 2u);
  EXPECT_EQ(scripts.find(sha256_source("alert(document.cookie)")), std::string::npos);
  EXPECT_EQ(policy.find(sha256_source("alert(document.cookie)")), std::string::npos);

  // Hash sources make browsers ignore 'unsafe-inline' for scripts; styles keep it.
  const std::string expected =
      "default-src 'self'; connect-src 'self' https://api.tovrel.com https://api-staging.tovrel.com "
      "https://*.s3.amazonaws.com https://*.amazonaws.com; script-src 'self' 'unsafe-inline' " +
      sha256_source(files.at(kScript)) + " " + sha256_source(files.at(kShell)) +
      "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; "
      "frame-ancestors 'none';";
  EXPECT_EQ(policy, expected);
}

TEST(AssetServer, WithoutAnyScriptHashInlineScriptsStayBlocked) {
  const auto& config = app_config();
  const auto policy =
      served_policy(config.csp, {}, "https://api.tovrel.com", config.builtin_api_origins);
  EXPECT_EQ(policy.find("script-src")->sources, (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(policy.find("style-src")->sources,
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

TEST(AssetServer, ConnectSourcesGainTheConfiguredApiOriginOnlyWhenItIsNotBuiltIn) {
  struct Case {
    std::string api_base;
    std::optional<std::string> added;
  };
  const Case cases[] = {
      {"https://api.tovrel.com/api", std::nullopt},
      {"https://api-staging.tovrel.com/api/", std::nullopt},
      {"https://api.tovrel.com:443/api", std::nullopt},
      {"http://127.0.0.1:43210/api", "http://127.0.0.1:43210"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"https://API.Example.com:443/v1", "https://api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"http://[::1]:9000/api", "http://[::1]:9000"},
      {"HTTP://LOCALHOST:80/api", "http://localhost"},
      {"http://0x7f.1:8080/", "http://127.0.0.1:8080"},
      {"http://x; script-src *", std::nullopt},
      {"http://evil.example/'unsafe-eval'", "http://evil.example"},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://files.example.com", std::nullopt},
      {"http://user:secret@api.example.com/", std::nullopt},
      {"api.example.com", std::nullopt},
      {"", std::nullopt},
  };
  const std::string builtin =
      "connect-src 'self' https://api.tovrel.com https://api-staging.tovrel.com https://*.s3.amazonaws.com "
      "https://*.amazonaws.com";
  for (const auto& c : cases) {
    const auto r = fixture_server(c.api_base).serve("/albums");
    ASSERT_TRUE(r.content_security_policy.has_value());
    const std::string connect = connect_src(*r.content_security_policy);
    EXPECT_EQ(connect, c.added ? builtin + " " + *c.added : builtin) << c.api_base;
    // The rest of the policy never changes with the API base.
    EXPECT_NE(r.content_security_policy->find("; script-src 'self' 'unsafe-inline' 'sha256-"),
              std::string::npos)
        << c.api_base;
    EXPECT_TRUE(
        r.content_security_policy->ends_with("; font-src 'self' data:; frame-ancestors 'none';"))
        << c.api_base;
  }
}

TEST(AssetServer, EntryPageCarriesTheApiBaseOfThisRun) {
  const auto files = test::fixture_files();
  const std::string& page = files.find(kEntryPageKey)->second;
  struct Case {
    std::string api_base;
    std::string meta;
  };
  const Case cases[] = {
      {kTestApi, R"(<meta name="tovrel-api-base" content="http://127.0.0.1:43210/api">)"},
      {R"(http://a/"><script>alert(1)</script>)",
       R"(<meta name="tovrel-api-base" content="http://a/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">)"},
      {"http://a/?x=1&y='2'",
       R"(<meta name="tovrel-api-base" content="http://a/?x=1&amp;y=&#39;2&#39;">)"},
  };
  for (const auto& c : cases) {
    const auto r = fixture_server(c.api_base).serve("/settings");
    const auto head = page.find("<head>") + 6;
    EXPECT_EQ(r.body, page.substr(0, head) + c.meta + page.substr(head)) << c.api_base;
  }
  // Other files are served as built.
  EXPECT_TRUE(fixture_server().serve(kMap).body == files.at(kMap));
}

TEST(AssetServer, ApiBaseMetaGoesIntoTheHeadWhereverItIs) {
  const std::string meta = R"(<meta name="tovrel-api-base" content="b">)";
  struct Case {
    std::string html;
    std::string expected;
  };
  const Case cases[] = {
      {"<html><HEAD lang=x><title>t</title></HEAD>",
       "<html><HEAD lang=x>" + meta + "<title>t</title></HEAD>"},
      {"<header><head>", "<header><head>" + meta},
      {"<!doctype html><body></body>", "<!doctype html>" + meta + "<body></body>"},
      {"<p>no head</p>", meta + "<p>no head</p>"},
      {"", meta},
  };
  for (const auto& c : cases) EXPECT_EQ(with_api_base_meta(c.html, "b"), c.expected) << c.html;
}

TEST(AssetServer, BrotliPassThroughSendsStoredStreamsButNeverHtml) {
  const auto files = test::fixture_files();
  const auto server = fixture_server();
  for (const std::string key : {kScript, kStyle, kLogo}) {
    const auto r = server.serve(key, ServeOptions{.brotli_passthrough = true});
    ASSERT_EQ(r.content_encoding, std::optional<std::string>("br")) << key;
    std::string decoded(files.at(key).size(), '\0');
    std::size_t size = decoded.size();
    ASSERT_EQ(
        BrotliDecoderDecompress(r.body.size(), reinterpret_cast<const std::uint8_t*>(r.body.data()),
                                &size, reinterpret_cast<std::uint8_t*>(decoded.data())),
        BROTLI_DECODER_RESULT_SUCCESS)
        << key;
    EXPECT_TRUE(decoded == files.at(key)) << key;
  }
  for (const std::string target : {"/", kMap}) {
    const auto r = server.serve(target, ServeOptions{.brotli_passthrough = true});
    EXPECT_FALSE(r.content_encoding.has_value()) << target;
    EXPECT_TRUE(r.content_security_policy.has_value()) << target;
  }
}

TEST(AssetServer, RequestPathIsDecodedWithoutQueryAndWithSingleSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"index.html", "/index.html"},
      {"/a%20b/c%2Fd", "/a b/c/d"},
      {"/a%2x%%41", "/a%2x%A"},
      {"/a?b#c", "/a"},
      {"/a#b?c", "/a"},
      {"/a%3Fb", "/a?b"},
      {"///a//b/", "/a/b/"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(asset_request_path(target), path) << target;
}

TEST(AssetServer, ContentTypeComesFromTheBytesFirstThenTheExtension) {
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"/logo-tovrel.png", png}, "image/png"},
      {{"/looks-like.txt", png}, "image/png"},
      {{"/f.woff2", "wOF2...."}, "font/woff2"},
      {{"/a.js", "export{}"}, "text/javascript"},
      {{"/a.mjs", "export{}"}, "text/javascript"},
      {{"/A.JS", "export{}"}, "text/javascript"},
      {{"/a.css", "a{}"}, "text/css"},
      {{"/a.html", "<p>"}, "text/html"},
      {{"/a.json", "{}"}, "application/json"},
      {{"/a.svg", "<svg/>"}, "image/svg+xml"},
      {{"/a.js.map", "{}"}, "text/html"},
      {{"/notes.txt", "text"}, "text/html"},
      {{"/LICENSE", "text"}, "application/octet-stream"},
      {{"/dir.d/LICENSE", "text"}, "application/octet-stream"},
  };
  for (const auto& [input, mime] : cases)
    EXPECT_EQ(asset_mime_type(input.first, input.second), mime) << input.first;
}

}  // namespace
}  // namespace tovrel::context
