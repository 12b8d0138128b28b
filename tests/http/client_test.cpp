/*
 * Pins down the fixed texts and rules of the HTTP layer with literal expectations: error strings,
 * path encoding, header lookup, request building, scheme refusal and the shared clients. The exact
 * wording matters because other code reads it, as the calls to shared::is_non_retryable_error show
 * by deciding on a retry from the text alone. No test here needs a server that answers. Tests that
 * depend on the API address set TOVREL_API_URL through a scoped variable before they build a
 * request or a client.
 */
#include "http/client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/error_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::http {
namespace {

TEST(HttpTexts, ReasonPhrasesAreTheStandardOnes) {
  // A code with no phrase must still give text, so the table also probes 0, a negative number, and
  // codes next to known ones, such as 512 right after 511.
  const std::vector<std::pair<long, std::string>> cases = {
      {100, "Continue"},          {200, "OK"},
      {204, "No Content"},        {301, "Moved Permanently"},
      {400, "Bad Request"},       {401, "Unauthorized"},
      {403, "Forbidden"},         {404, "Not Found"},
      {408, "Request Timeout"},   {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},       {503, "Service Unavailable"},
      {504, "Gateway Timeout"},   {511, "Network Authentication Required"},
      {0, "Unknown Status"},      {299, "Unknown Status"},
      {512, "Unknown Status"},    {599, "Unknown Status"},
      {-1, "Unknown Status"},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(HttpTexts, ErrorTextShapes) {
  EXPECT_EQ(status_error_text(500, "boom"), "HTTP 500 Internal Server Error: boom");
  // An empty body keeps the trailing colon and space, so the text has one shape whether or not the
  // service sent a body.
  EXPECT_EQ(status_error_text(404, ""), "HTTP 404 Not Found: ");
  EXPECT_EQ(status_error_text(599, "x"), "HTTP 599 Unknown Status: x");
  EXPECT_EQ(send_error_text(Method::Get, "https://h/api/albuns/7/fotos/pastas", "timed out: x"),
            "GET https://h/api/albuns/7/fotos/pastas: timed out: x");
  EXPECT_EQ(send_error_text(Method::Post, "/up/init", "c"), "POST /up/init: c");
  EXPECT_EQ(json_parse_error_text("expected value at line 1 column 1", "<html>"),
            "JSON parse error: expected value at line 1 column 1. Resposta: <html>");
  // These two are whole error texts with no prefix, which lets the folder calls return them as
  // they are and their callers compare for equality.
  EXPECT_EQ(kTargetNotFound, "TargetNotFound");
  EXPECT_EQ(kAccessDenied, "AccessDenied");
  // A status text of a permanent failure stops the retries; a 5xx does not.
  EXPECT_TRUE(shared::is_non_retryable_error(status_error_text(404, "{}")));
  EXPECT_TRUE(shared::is_non_retryable_error(status_error_text(422, "{}")));
  EXPECT_FALSE(shared::is_non_retryable_error(status_error_text(503, "{}")));
}

TEST(HttpTexts, SendErrorTextHidesSignedQueries) {
  // Only the loss of the signature value and the survival of the cause are checked, so the form of
  // the masked URL may change without breaking this test.
  const auto text = send_error_text(Method::Put, "https://s3/k?X-Amz-Signature=abc&token=t",
                                    "connection error: reset");
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_NE(text.find("connection error: reset"), std::string::npos) << text;
}

TEST(HttpTexts, BodyTextIsLossyAndUnknownWhenBroken) {
  Response r;
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so the lone byte is expected
  // to turn into U+FFFD, which is EF BF BD in UTF-8.
  r.body = std::string("caf\xC3", 4);
  EXPECT_EQ(body_text(r), "caf\xEF\xBF\xBD");
  r.body = "";
  EXPECT_EQ(body_text(r), "");
  // The body stays empty here and only body_error changes, which shows that this field is what
  // tells a broken read from a reply that was really empty.
  r.body_error = "connection error: cut";
  EXPECT_EQ(body_text(r), "Unknown error");
}

TEST(HttpTexts, TransportCategoriesCarryTheWordsTheClassifiersLookFor) {
  struct Case {
    int code;
    // Stands for the text curl leaves in its error buffer. Where it is empty, the expected text
    // falls back to libcurl's own generic message for the code.
    std::string detail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 1001 milliseconds",
       "timed out: Operation timed out after 1001 milliseconds"},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: api.example",
       "dns error: Could not resolve host: api.example"},
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate",
       "TLS error: SSL certificate problem: self-signed certificate"},
      {CURLE_SSL_CONNECT_ERROR, "", "TLS error: SSL connect error"},
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9: Connection refused",
       "connection error: Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {CURLE_PARTIAL_FILE, "transfer closed with 5 bytes remaining to read",
       "connection error: transfer closed with 5 bytes remaining to read"},
      {CURLE_GOT_NOTHING, "Empty reply from server", "connection error: Empty reply from server"},
      {CURLE_UNSUPPORTED_PROTOCOL, "Protocol \"file\" not supported or disabled in libcurl",
       "request error: Protocol \"file\" not supported or disabled in libcurl"},
      // The same request fails the same way again: a category the retry never repeats.
      {CURLE_URL_MALFORMAT, "", "invalid request: URL using bad/illegal format or missing URL"},
      {CURLE_BAD_FUNCTION_ARGUMENT, "",
       "invalid request: A libcurl function was given a bad argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_error_text(c.code, c.detail), c.expected) << c.code;
  }
  // A certificate failure must not read as a connection problem.
  const auto cert = transport_error_text(CURLE_PEER_FAILED_VERIFICATION,
                                         "SSL certificate problem: unable to get local issuer");
  // The search leaves out the first letter so that both "Connection" and "connection" would be
  // caught.
  EXPECT_EQ(cert.find("onnection"), std::string::npos);
  // Trailing line breaks of curl's buffer are dropped.
  EXPECT_EQ(transport_error_text(CURLE_RECV_ERROR, "Recv failure\n"),
            "connection error: Recv failure");
}

TEST(HttpTexts, PathSegmentEncodesOneSegmentAndRefusesDotNames) {
  // Only letters, digits and "-_.~" pass unchanged. Encoding the slash keeps "../x" a single
  // segment, "..%2Fx", that cannot climb the path, and "ç" gives two escapes because it is two
  // bytes in UTF-8. Three dots are an ordinary name, since URLs give a meaning to one or two dots
  // only.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"123", "123"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"1?x=2#f", "1%3Fx%3D2%23f"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"ç", "%C3%A7"},
      {"...", "..."},
  };
  for (const auto& [id, encoded] : ok) {
    auto r = path_segment(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(*r, encoded);
  }
  // Encoding cannot help with these: an empty id leaves no segment at all, and "." and ".."
  // consist of characters that need no escape but are resolved away when a URL is normalised.
  for (const std::string id : {"", ".", ".."}) {
    auto r = path_segment(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Identificador inválido para URL: '" + id + "'");
  }  // Longer than any service id: refused before a request is built.
  // The limit is inclusive: an id of exactly kMaxPathIdBytes bytes still passes.
  EXPECT_TRUE(path_segment(std::string(kMaxPathIdBytes, '7')));
  auto long_id = path_segment(std::string(64 * 1024, '7'));
  ASSERT_FALSE(long_id);
  // The error quotes just the first 64 bytes and then the full size, 64 * 1024 = 65536, so a huge
  // id does not fill the log or a stored error.
  EXPECT_EQ(long_id.error(),
            "Identificador inválido para URL: '" + std::string(64, '7') + "… (65536 bytes)'");
}

TEST(HttpTexts, PrintableHeaderAndOptionalForm) {
  Response r;
  // A tab is still printable, while a carriage return or a non-ASCII byte makes the whole value
  // nullopt instead of being trimmed out. An empty value stays an empty string and so differs from
  // an absent header.
  r.headers = {{"x-request-id", "abc-123\tz"},
               {"Retry-After", "12\r"},
               {"X-Bin", "caf\xC3\xA9"},
               {"X-Empty", ""}};
  EXPECT_EQ(printable_header(r, "X-Request-ID"), "abc-123\tz");
  EXPECT_EQ(printable_header(r, "retry-after"), std::nullopt);
  EXPECT_EQ(printable_header(r, "x-bin"), std::nullopt);
  EXPECT_EQ(printable_header(r, "x-empty"), "");
  EXPECT_EQ(printable_header(r, "absent"), std::nullopt);
  EXPECT_EQ(optional_form(std::nullopt), "None");
  // Quotes and backslashes inside the value are escaped: the five characters a"b\c come out as
  // Some("a\"b\\c").
  EXPECT_EQ(optional_form(std::string("a\"b\\c")), "Some(\"a\\\"b\\\\c\")");
}

TEST(HttpTexts, ResponseHeaderLookupIgnoresCaseAndTakesTheFirst) {
  Response r;
  // The two names differ only in case, so both match the lookup and the position in the list
  // decides.
  r.headers = {{"ETag", "\"1\""}, {"etag", "\"2\""}};
  EXPECT_EQ(r.header("ETAG"), "\"1\"");
  EXPECT_EQ(r.header("E-Tag"), std::nullopt);
}

TEST(HttpConventions, AddressAndHeaders) {
  // The base ends in a slash on purpose: joining it with a path must give one slash between them,
  // not two.
  test::ScopedEnv env("TOVREL_API_URL", "http://127.0.0.1:9/api/");
  EXPECT_EQ(api_address("albuns/1/fotos/pastas"), "http://127.0.0.1:9/api/albuns/1/fotos/pastas");
  const Request get = api_request(Method::Get, "albuns/1/fotos/pastas", "tok");
  EXPECT_EQ(get.url, "http://127.0.0.1:9/api/albuns/1/fotos/pastas");
  EXPECT_EQ(get.headers,
            (Headers{{"Authorization", "Bearer tok"}, {"Accept", "application/json"}}));
  // A request without a body holds monostate and carries no Content-Type; passing a body to the
  // same function adds that header.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(get.body));
  const Request post = api_request(Method::Post, "x", "t", std::string("{\"nome\":\"a\"}"));
  EXPECT_EQ(post.headers, (Headers{{"Authorization", "Bearer t"},
                                   {"Accept", "application/json"},
                                   {"Content-Type", "application/json"}}));
  ASSERT_TRUE(std::holds_alternative<std::string>(post.body));
  EXPECT_EQ(std::get<std::string>(post.body), "{\"nome\":\"a\"}");
}

TEST(HttpClient, RefusedSchemesFailBeforeAnythingIsSent) {
  // With an https API address a plain http URL is expected to be refused too, along with file and
  // ftp.
  test::ScopedEnv env("TOVREL_API_URL", "https://api.example/api");
  auto client = Client::create(default_api_settings());
  ASSERT_TRUE(client);
  const auto dir = test::fresh_dir("scheme");
  for (const std::string& url :
       {"file://" + (dir / "x").string(), std::string("http://127.0.0.1:9/"),
        std::string("ftp://127.0.0.1/x")}) {
    Request put{Method::Put, url, {}, std::string("data"), std::nullopt};
    auto r = (*client)->send(put);
    ASSERT_FALSE(r) << url;
    // The code matters for the http URL on port 9: an attempt to connect there would end in a
    // connect error, so this one shows that the refusal came first.
    EXPECT_EQ(r.error().code, CURLE_UNSUPPORTED_PROTOCOL) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("request error: ")) << r.error().text;
  }
  // curl can write to file URLs, so a PUT that got through would have left this file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// Must be the first use of the shared clients in this executable.
TEST(HttpClient, RacingFirstUsersGetOneClientAndOneLogLine) {
  test::LogCapture logs;
  // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. The
  // vector must not grow while the threads run, and it is read only after every join.
  std::vector<const Client*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &get_api_client(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses collapse in the set, so a size of 1 means that all eight threads saw the same
  // client.
  EXPECT_EQ(std::set<const Client*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(&get_api_client(), seen[0]);
  const auto lines =
      logs->matching("[http::client] Inicializando API client singleton (pool_max=50)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "app::http::client");
  EXPECT_EQ(lines[0].level, telemetry::Level::Info);
  // This is the upload client's first use, so it has to come before its log line is counted below.
  EXPECT_NE(&get_upload_client(), seen[0]);
  EXPECT_EQ(logs->matching("[http::client] Inicializando Upload client singleton (pool_idle=100, "
                           "keep-alive 60s)")
                .size(),
            1u);
  EXPECT_EQ(get_upload_client().settings().idle_per_origin, 100u);
  EXPECT_EQ(get_api_client().settings().total_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tovrel::http
