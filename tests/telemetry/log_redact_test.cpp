/*
 * Checks that signatures and tokens are replaced by `[REDACTED]` in log text while the rest stays
 * readable. Two tables run `redact_secrets` on single strings, the second on escaped links and on
 * links set inside other text. The last test logs through the real entry point and looks at what a
 * layer receives.
 */
#include "telemetry/log_redact.hpp"

#include <gtest/gtest.h>

#include "support/telemetry/layers.hpp"
#include "telemetry/log.hpp"

namespace tovrel::telemetry {
namespace {

TEST(Redaction, HidesSignedQueriesAndTokens) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One signature parameter hides the link's whole query: `?partNumber=1&sig=zz` becomes
  // `?[REDACTED]`, while the path and a `#frag` stay. Names must match in full and in any case, so
  // `design=1` is left alone although it contains "sig". A token loses just its value, up to a
  // space, comma or `&`, and `token= vazio` has no value to hide. Text already redacted comes out
  // unchanged.
  const std::vector<Case> cases = {
      {"PUT https://bucket.s3.amazonaws.com/a/b.jpg?X-Amz-Algorithm=AWS4&X-Amz-Signature=abc123 falhou",
       "PUT https://bucket.s3.amazonaws.com/a/b.jpg?[REDACTED] falhou"},
      {"url=http://127.0.0.1:9/put?partNumber=1&sig=zz", "url=http://127.0.0.1:9/put?[REDACTED]"},
      {"HTTPS://h/x?Signature=s&Expires=1#frag", "HTTPS://h/x?[REDACTED]#frag"},
      {"{\"url\":\"https://h/x?x-goog-signature=s\"}", "{\"url\":\"https://h/x?[REDACTED]\"}"},
      {"(https://h/x?X-Amz-Signature=s)", "(https://h/x?[REDACTED])"},
      {"https://api.tovrel.com/api/fotos?page=2&nome=a",
       "https://api.tovrel.com/api/fotos?page=2&nome=a"},
      {"https://h/x?design=1", "https://h/x?design=1"},
      {"a https://h/x b?sig=1", "a https://h/x b?sig=1"},  // the query is not part of the link
      {"GET /auth?token=eyJhbGci.x-y_z&next=1", "GET /auth?token=[REDACTED]&next=1"},
      {"access_token=abc def", "access_token=[REDACTED] def"},
      {"Token=abc, refresh_token=def", "Token=[REDACTED], refresh_token=[REDACTED]"},
      {"token= vazio", "token= vazio"},
      {"https://h/x?X-Amz-Security-Token=t&X-Amz-Signature=s and token=q",
       "https://h/x?[REDACTED] and token=[REDACTED]"},
      {"https://a/?sig=1 https://b/?sig=2", "https://a/?[REDACTED] https://b/?[REDACTED]"},
      {"sem segredo nenhum", "sem segredo nenhum"},
      {"https://h/x?[REDACTED] token=[REDACTED]", "https://h/x?[REDACTED] token=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(Redaction, EscapedLinksAreFoundAndTheTextAroundALinkStays) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"(JSON parse error: duplicate key. Resposta: {"url":"https:\/\/h\/k.jpg?expires=1&sig=s"})",
       R"(JSON parse error: duplicate key. Resposta: {"url":"https:\/\/h\/k.jpg?[REDACTED]"})"},
      {R"(Some("{\"url\":\"https:\\/\\/h\\/k?sig=s\"}"))",
       R"(Some("{\"url\":\"https:\\/\\/h\\/k?[REDACTED]\"}"))"},
      {R"({"u":"https:\/\/h\/k?a=1\u0026X-Amz-Signature=s"})",
       R"({"u":"https:\/\/h\/k?[REDACTED]"})"},
      {"PUT https://h/k?expires=1&sig=s: Connection refused",
       "PUT https://h/k?[REDACTED]: Connection refused"},
      {"falhou em https://h/k?sig=s.", "falhou em https://h/k?[REDACTED]."},
      {"token=abc: expirado", "token=[REDACTED]: expirado"},
      {"HTTP 403 Forbidden: <Url>https://h/k?sig=s</Url>",
       "HTTP 403 Forbidden: <Url>https://h/k?[REDACTED]</Url>"},
      {R"(https:\/\/h\/fotos?page=2)", R"(https:\/\/h\/fotos?page=2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(Redaction, AppliesToEveryTextBeforeAnyLayer) {
  auto capture = std::make_shared<CaptureLayer>();
  const auto id = add_layer(capture);
  // Puts a secret in the message and in a plain string, an error and a debug value, the kinds of
  // field that carry text.
  warn("app::http::upload", "[HTTP] - falha em https://s3/x?X-Amz-Signature=k",
       {{"url", "https://s3/x?sig=k"},
        error_field("error", "token=abc"),
        {"debug", DebugValue{"\"https://s3/x?Signature=k\""}},
        {"count", 3}});
  remove_layer(id);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.message, "[HTTP] - falha em https://s3/x?[REDACTED]");
  EXPECT_EQ(value_text(e.find("url")->value), "https://s3/x?[REDACTED]");
  EXPECT_EQ(value_text(e.find("error")->value), "token=[REDACTED]");
  // Redaction replaces the text but keeps the field's type, so layers can still tell an error from
  // a string.
  EXPECT_TRUE(std::holds_alternative<ErrorValue>(e.find("error")->value));
  EXPECT_EQ(value_text(e.find("debug")->value), "\"https://s3/x?[REDACTED]\"");
  // A number holds no text to redact and passes through as it was.
  EXPECT_EQ(value_text(e.find("count")->value), "3");
}

}  // namespace
}  // namespace tovrel::telemetry
