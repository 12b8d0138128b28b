/*
 * Exercises URL parsing, resolving against a base, and the form encoding used in query strings.
 * Parsing answers either a URL or a text naming the fault, and the tests compare that text word
 * for word, so rewording a message breaks them. Accepted input is checked through the serialized
 * href as well as the separate parts, which shows both what was normalized and where it was split.
 * The form tests decode, encode, then join the two with a parsed URL by appending pairs to its
 * query.
 */
#include "shared/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovrel::shared {
namespace {

// The quotes keep an absent value apart from an empty one in comparisons and failure messages: no
// value gives null, an empty string gives a pair of quotes.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "null"; }

TEST(Url, AbsoluteParsing) {
  struct Case {
    std::string input;
    std::string href;
    std::string scheme;
    std::optional<std::string> host;
    std::string pathname;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      // The scheme is lower-cased; a non-special host keeps its case and its escapes.
      {"TOVREL://upload?files=/a.jpg", "tovrel://upload?files=/a.jpg", "tovrel", "upload", "",
       "files=/a.jpg"},
      {"tovrel://UPLOAD?files=/a.jpg", "tovrel://UPLOAD?files=/a.jpg", "tovrel", "UPLOAD", "",
       "files=/a.jpg"},
      {"tovrel://upl%6Fad", "tovrel://upl%6Fad", "tovrel", "upl%6Fad", "", std::nullopt},
      // No authority: the whole rest is an opaque path.
      {"tovrel:upload?files=/a.jpg", "tovrel:upload?files=/a.jpg", "tovrel", std::nullopt, "upload",
       "files=/a.jpg"},
      {"tovrel:/upload", "tovrel:/upload", "tovrel", std::nullopt, "/upload", std::nullopt},
      {"tovrel:///x", "tovrel:///x", "tovrel", "", "/x", std::nullopt},
      {"tovrel://upload/anything?files=/a.jpg#x", "tovrel://upload/anything?files=/a.jpg#x",
       "tovrel", "upload", "/anything", "files=/a.jpg"},
      // Special schemes: host lower-cased, default port dropped, "/" as the empty path.
      {"HTTPS://Example.COM:443", "https://example.com/", "https", "example.com", "/",
       std::nullopt},
      {"http://example.com:8080/a/./b/../c?q=1 2#f g", "http://example.com:8080/a/c?q=1%202#f%20g",
       "http", "example.com", "/a/c", "q=1%202"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "http", "h", "/a/b", std::nullopt},
      {"https:example.com/x", "https://example.com/x", "https", "example.com", "/x", std::nullopt},
      {"  \thttp://h/a\nb  ", "http://h/ab", "http", "h", "/ab", std::nullopt},
      {"http://u:p@h/", "http://u:p@h/", "http", "h", "/", std::nullopt},
      {"http://a@b@h/", "http://a%40b@h/", "http", "h", "/", std::nullopt},
      {"http://h/'x'?'y'", "http://h/'x'?%27y%27", "http", "h", "/'x'", "%27y%27"},
      {"http://h/%2e%2E/a/%2e", "http://h/a/", "http", "h", "/a/", std::nullopt},
      {"http://caf%C3%A9.example/", "http://xn--caf-dma.example/", "http", "xn--caf-dma.example",
       "/", std::nullopt},
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", "/", std::nullopt},
      {"http://[0:0:0:0:0:FFFF:1.2.3.4]:80/", "http://[::ffff:102:304]/", "http",
       "[::ffff:102:304]", "/", std::nullopt},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http",
       "[2001:db8::1:0:0:1]", "/", std::nullopt},
      {"file:///home/a b.jpg", "file:///home/a%20b.jpg", "file", "", "/home/a%20b.jpg",
       std::nullopt},
      {"file://localhost/x", "file:///x", "file", "", "/x", std::nullopt},
      {"mailto:someone@example.com?subject=Oi", "mailto:someone@example.com?subject=Oi", "mailto",
       std::nullopt, "someone@example.com", "subject=Oi"},
      {"javascript:alert(1)", "javascript:alert(1)", "javascript", std::nullopt, "alert(1)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a URL. The assertion must come before the uses of url-> below.
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(show(url->host), show(c.host)) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    EXPECT_EQ(show(url->query), show(c.query)) << c.input;
  }
}

TEST(Url, FaultsAreDescribed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a link", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"/a.jpg", "relative URL without a base"},
      {"-x", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://", "empty host"},
      {"https://:80/", "empty host"},
      {"http://u@/x", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"tovrel://a<b/", "invalid domain character"},
  };
  for (const auto& [input, why] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input << " gave " << url->href();
    EXPECT_EQ(url.error(), why) << input;
  }
}

TEST(Url, RelativeReferencesAgainstABase) {
  // The slash at the end of the base path matters: "checkin" replaces what follows the last slash,
  // so here it lands below /dashboard/. The old query survives only an empty or fragment-only
  // reference, and the old fragment survives none of these.
  const auto base = parse_url("https://app.example.com/dashboard/?old=1#top");
  ASSERT_TRUE(base.has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"checkin", "https://app.example.com/dashboard/checkin"},
      {"albums/4711", "https://app.example.com/dashboard/albums/4711"},
      {"../x", "https://app.example.com/x"},
      {"/root", "https://app.example.com/root"},
      {"//other.example/p", "https://other.example/p"},
      {"?q=2", "https://app.example.com/dashboard/?q=2"},
      {"#frag", "https://app.example.com/dashboard/?old=1#frag"},
      {"", "https://app.example.com/dashboard/?old=1"},
      {"http://elsewhere/", "http://elsewhere/"},
  };
  for (const auto& [input, href] : cases) {
    auto url = parse_url(input, *base);
    ASSERT_TRUE(url.has_value()) << input << ": " << url.error();
    EXPECT_EQ(url->href(), href) << input;
  }
  // A mailto URL has an opaque path with no segments, so a relative path has nothing to be
  // resolved against.
  const auto opaque = parse_url("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(parse_url("x", *opaque).error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, FormDecoding) {
  struct Case {
    std::string query;
    FormPairs pairs;
  };
  // Pairs keep their order and their duplicates, and empty pieces between ampersands vanish. A
  // piece splits at its first "=", so k=a=b has the value a=b. A plus turns into a space before
  // escapes are decoded, which is why %2B still yields a plus. A malformed escape stays as
  // written, and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<Case> cases = {
      {"", {}},
      {"&&", {}},
      {"files=/a.jpg,%20/b.jpg", {{"files", "/a.jpg, /b.jpg"}}},
      {"files=+/a.jpg", {{"files", " /a.jpg"}}},
      {"a=1&a=2&b", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"=v", {{"", "v"}}},
      {"p=%2C%2c", {{"p", ",,"}}},
      {"p=%zz%4", {{"p", "%zz%4"}}},
      {"caf%C3%A9=%E2%82%AC", {{"caf\xC3\xA9", "\xE2\x82\xAC"}}},
      {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
      {"plus=%2B", {{"plus", "+"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.query), c.pairs) << c.query;
}

TEST(Url, FormEncodingRoundTrips) {
  // Besides letters and digits only * - . _ stay as they are. The tilde is escaped, and a
  // non-ASCII character is escaped byte by byte.
  EXPECT_EQ(encode_form_component("a b+c/d?e=f&g*-._~\xC3\xA9"),
            "a+b%2Bc%2Fd%3Fe%3Df%26g*-._%7E%C3%A9");
  const FormPairs pairs = {{"token", "abc def+/=="}, {"x", ""}};
  EXPECT_EQ(serialize_form(pairs), "token=abc+def%2B%2F%3D%3D&x=");
  EXPECT_EQ(parse_form(serialize_form(pairs)), pairs);

  auto url = parse_url("https://h/dashboard/checkin");
  ASSERT_TRUE(url.has_value());
  append_form_pair(*url, "token", " a&b ");
  EXPECT_EQ(url->href(), "https://h/dashboard/checkin?token=+a%26b+");
  // The second pair is joined with an ampersand, and the query already there is not encoded again:
  // %26 must not turn into %2526.
  append_form_pair(*url, "n", "2");
  EXPECT_EQ(url->href(), "https://h/dashboard/checkin?token=+a%26b+&n=2");
}

}  // namespace
}  // namespace tovrel::shared
