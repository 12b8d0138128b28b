// The HTTP client against the loopback fake: wire form, statuses, broken replies, time-outs,
// TLS trust, connection reuse and concurrent use.
#include "http/client.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake-service/fake_service.hpp"
#include "shared/error_helpers.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the recorded order and any repeats, so comparing the result pins which headers were sent,
// how often and in what order.
std::vector<std::string> header_names(const fake::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  return names;
}

// Short limits make a hanging exchange fail within seconds. The stop test also measures itself
// against the 5 s total set here.
ClientSettings quick(ClientSettings s = default_api_settings()) {
  s.connect_timeout = 2s;
  s.total_timeout = 5s;
  return s;
}

// Gives each test a running fake service with one album in it and a client of its own, so request
// logs, connections and handle counts start from nothing.
class ClientFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service starts before its address goes into the environment, and both come before any
    // request: the tests build theirs from a bare path, so the host has to come from there.
    fake_.start();
    api_.emplace("TOVREL_API_URL", fake_.api_url());
    album_ = fake_.add_target({.title = "Casamento"}).id;
    auto built = Client::create(quick());
    ASSERT_TRUE(built) << built.error();
    client_ = std::move(*built);
  }

  std::string tree_path() const { return "albuns/" + album_ + "/fotos/pastas"; }

  // A plain authorized GET that the fake answers with 200 unless a fault is set; many tests use it
  // as their probe.
  SendResult get_tree() const {
    return client_->send(api_request(Method::Get, tree_path(), fake_.token()));
  }

  // Members are destroyed in reverse order, so the client goes before the service it talks to. The
  // NO_PROXY entry keeps a proxy configured on the machine from taking the loopback requests.
  test::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,localhost"};
  fake::FakeService fake_;
  // Optional because the address is known only in SetUp, after the fake has started.
  std::optional<test::ScopedEnv> api_;
  std::string album_;
  std::unique_ptr<Client> client_;
};

// The whole header list is compared, so a header that curl adds by itself fails the test as surely
// as a missing one.
TEST_F(ClientFake, RequestsCarryExactlyTheirHeadersInOrder) {
  auto got = get_tree();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  auto posted = client_->send(api_request(Method::Post, tree_path(), fake_.token(),
                                          std::string(R"({"nome":"Cerimônia"})")));
  ASSERT_TRUE(posted) << posted.error().text;
  EXPECT_TRUE(is_success(posted->status)) << posted->status << posted->body;

  // For a POST curl supplies a form Content-Type unless told otherwise. Without a body only
  // Content-Length may follow the usual headers.
  auto empty = client_->send(api_request(Method::Post, tree_path(), fake_.token()));
  ASSERT_TRUE(empty) << empty.error().text;

  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(header_names(log[0]), (std::vector<std::string>{"Host", "Authorization", "Accept"}));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + fake_.token());
  EXPECT_EQ(header_names(log[1]), (std::vector<std::string>{"Host", "Authorization", "Accept",
                                                            "Content-Type", "Content-Length"}));
  EXPECT_EQ(log[1].body, R"({"nome":"Cerimônia"})");
  EXPECT_EQ(header_names(log[2]),
            (std::vector<std::string>{"Host", "Authorization", "Accept", "Content-Length"}))
      << "an empty POST is not typed as a form";
}

TEST_F(ClientFake, FormFieldsAndEmptyValuesTravelInOrder) {
  Request form{Method::Post,
               api_address("up/salvar-foto"),
               {{"Authorization", "Bearer " + fake_.token()}, {"Accept", "application/json"}},
               FormBody{{{"arquivo", "a.jpg"}, {"originalName", "Foto \"1\".jpg"}, {"sub", ""}}},
               std::nullopt};
  auto r = client_->send(form);
  ASSERT_TRUE(r) << r.error().text;
  const auto log = fake_.requests();
  ASSERT_EQ(log.size(), 1u);
  // An empty value must arrive as a field of its own and not be dropped, and the quotes in the
  // name must come back unchanged after the multipart encoding.
  EXPECT_EQ(
      log[0].form,
      (fake::HeaderList{{"arquivo", "a.jpg"}, {"originalName", "Foto \"1\".jpg"}, {"sub", ""}}));
  EXPECT_THAT(log[0].header("Content-Type").value_or(""), StartsWith("multipart/form-data"));
  // curl can add "Expect: 100-continue" to a body by itself, which makes it pause for an interim
  // reply before sending.
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);
}

TEST_F(ClientFake, StatusRepliesComeBackWithBodyAndHeaders) {
  struct Case {
    int status;
    std::string body;
    fake::HeaderList headers;
    std::string expected_text;  // status_error_text of the reply
  };
  // The 299 row has a code without a standard reason phrase and a body that is not UTF-8: the
  // bytes FF FE become two replacement characters in the text, while the raw body keeps both
  // bytes.
  const std::vector<Case> cases = {
      {404,
       R"({"message":"Álbum não encontrado"})",
       {},
       R"(HTTP 404 Not Found: {"message":"Álbum não encontrado"})"},
      {404, "<html>Not Found</html>", {}, "HTTP 404 Not Found: <html>Not Found</html>"},
      {500, "boom", {}, "HTTP 500 Internal Server Error: boom"},
      {503,
       "busy",
       {{"Retry-After", "7"}, {"X-Request-ID", "req-1"}},
       "HTTP 503 Service Unavailable: busy"},
      {302, "moved", {{"Location", "http://127.0.0.1:1/elsewhere"}}, "HTTP 302 Found: moved"},
      {299, "\xff\xfe", {}, "HTTP 299 Unknown Status: \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake::Fault fault("GET /api/albuns/*");
    fault.status(c.status, c.body);
    for (const auto& [n, v] : c.headers) fault.header(n, v);
    fake_.add_fault(fault);
    auto r = get_tree();
    // An error status is still a completed exchange: send() returns a value for 404 or 503 alike,
    // and judging the status is left to the caller.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(status_error_text(r->status, body_text(*r)), c.expected_text);
    for (const auto& [n, v] : c.headers) EXPECT_EQ(printable_header(*r, n), v);
  }
  // The redirect was not followed.
  EXPECT_EQ(fake_.requests().size(), cases.size());
  // Both bodies came with a 404 above, yet only the JSON message counts as a missing album. A bare
  // HTML page does not.
  EXPECT_TRUE(shared::is_target_not_found_response(R"({"message":"Álbum não encontrado"})"));
  EXPECT_FALSE(shared::is_target_not_found_response("<html>Not Found</html>"));
}

TEST_F(ClientFake, ABodyCutAfterTheStatusIsReportedWithTheStatus) {
  // Cutting the reply five bytes into its body leaves the status line and headers intact, so
  // send() succeeds and the failure is carried in body_error.
  fake_.add_fault(fake::Fault("GET /api/albuns/*").cut_reply_after(5));
  auto r = get_tree();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_THAT(*r->body_error, StartsWith("connection error: "));
  // The partial bytes are not passed off as the body: with body_error set, the text is a fixed
  // placeholder.
  EXPECT_EQ(body_text(*r), "Unknown error");
}

TEST_F(ClientFake, ASlowReplyTimesOutAsATransientTransportError) {
  fake_.add_fault(fake::Fault("GET /api/albuns/*").delay(1500ms));
  Request slow = api_request(Method::Get, tree_path(), fake_.token());
  // The reply is due after 1500 ms and this limit ends the exchange at 200 ms, long before the
  // client's own 5 s.
  slow.timeout = 200ms;
  auto r = client_->send(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(r.error().text, StartsWith("timed out: "));
  EXPECT_THAT(r.error().text, HasSubstr("timed out after"));
  const std::string text = send_error_text(Method::Get, slow.url, r.error().text);
  EXPECT_EQ(text, "GET " + slow.url + ": " + r.error().text);
  // The retry decision is made from the text alone, so the full message, with method and address
  // in front, must not match a permanent error.
  EXPECT_FALSE(shared::is_non_retryable_error(text));
}

TEST_F(ClientFake, ARequestTimeOutReplacesTheClientTotal) {
  auto built = Client::create([] {
    auto s = quick();
    // The reply takes 300 ms, so the client's 100 ms would fail it. Success shows that the
    // request's 5 s replaces that limit, where taking the smaller of the two would not.
    s.total_timeout = 100ms;
    return s;
  }());
  ASSERT_TRUE(built);
  fake_.add_fault(fake::Fault("GET /api/albuns/*").delay(300ms));
  Request patient = api_request(Method::Get, tree_path(), fake_.token());
  patient.timeout = 5s;
  auto r = (*built)->send(patient);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

TEST_F(ClientFake, AStopRequestAbandonsAnExchangeThatHangs) {
  // The gate holds the reply back until release_gate(), so before the 5 s limit only the stop can
  // end the exchange.
  fake_.add_fault(fake::Fault("GET /api/albuns/*").gate("held"));
  std::stop_source stop;
  Request held = api_request(Method::Get, tree_path(), fake_.token());
  std::thread stopper([&] {
    // Stopping only once the fake has seen the request makes sure that an exchange in flight is
    // interrupted, not one that has yet to start.
    EXPECT_TRUE(fake_.wait_for_requests("GET /api/albuns/*", 1, 5s));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = client_->send(held, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  // Lets the fake finish the held request, so that nothing is left blocked on the gate for the
  // next exchange or the teardown.
  fake_.release_gate("held");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CURLE_ABORTED_BY_CALLBACK);
  // A streamed body that fails is reported with the same curl code, so the text is what marks this
  // one as a cancellation.
  EXPECT_EQ(r.error().text, "request error: cancelled");
  EXPECT_LT(took, 4s) << "well before the client's 5 s limit";
  // The handle goes back clean: the next exchange needs no stop.
  EXPECT_EQ(get_tree()->status, 200);
}

TEST_F(ClientFake, AStoppedServiceIsAConnectionError) {
  const std::string url = api_address(tree_path());
  fake_.stop();
  auto r = client_->send(api_request(Method::Get, tree_path(), "t"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CURLE_COULDNT_CONNECT);
  EXPECT_THAT(r.error().text, StartsWith("connection error: "));
  // send_with() gives the error as a plain string with method and address in front, the form that
  // the retry check reads.
  auto conv = send_with(*client_, api_request(Method::Get, tree_path(), "t"));
  ASSERT_FALSE(conv);
  // curl's text carries the elapsed milliseconds, which differ between the two sends.
  EXPECT_THAT(conv.error(), StartsWith("GET " + url + ": connection error: "));
}

// A request curl refuses on its own is the same every time: its category tells the retry so.
TEST_F(ClientFake, AMalformedAddressIsAnInvalidRequestNeverRetried) {
  Request request = api_request(Method::Get, tree_path(), "t");
  // The IPv6 bracket is never closed, so curl rejects the address while parsing it and no
  // connection is tried.
  request.url = "http://[::1";
  auto r = client_->send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CURLE_URL_MALFORMAT);
  EXPECT_THAT(r.error().text, StartsWith("invalid request: "));
  auto conv = send_with(*client_, request);
  ASSERT_FALSE(conv);
  EXPECT_TRUE(shared::is_non_retryable_error(conv.error())) << conv.error();
}

TEST_F(ClientFake, SequentialCallsReuseOneConnection) {
  for (int i = 0; i < 50; ++i) {
    auto r = get_tree();
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200);
  }
  std::set<std::uint64_t> connections;
  for (const auto& r : fake_.requests()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);
  // A single handle for 50 calls means each call gave its handle back and the next one took it,
  // along with the connection it keeps open.
  EXPECT_EQ(client_->handles_created(), 1u);
}

TEST_F(ClientFake, ABodySentOnceIsNotSentAgainByCurlWhenItsKeptConnectionDies) {
  // The connection is kept from a first call; the POST is applied and then the connection
  // closes without a reply, which is when curl would send a request again by itself.
  struct Case {
    const char* name;
    std::string path;
    Body body;
    // Set for a request that must not reach the service twice, since the first copy may already
    // have been applied.
    bool single_send;
    // How many times the POST reaches the fake, counting curl's own replay.
    std::size_t seen;
  };
  const std::string json = R"({"nome":"A"})";
  const FormBody form{{{"arquivo", "a.jpg"},
                       {"originalName", "a.jpg"},
                       {"substituir", "0"},
                       {"album", album_},
                       {"sub", ""}}};
  const std::vector<Case> cases = {
      {"json sent once", tree_path(), json, true, 1},
      {"form sent once", "up/salvar-foto", form, true, 1},
      {"json sent as usual is replayed by curl", tree_path(), json, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = fake_.requests().size();
    // curl replays a request by itself only on a reused connection that dies before any reply, so
    // this GET first leaves one open.
    ASSERT_TRUE(get_tree());
    fake_.add_fault(fake::Fault("POST /api/" + c.path).apply_then_fail());
    // A JSON body is passed here so that its Content-Type header is added. A form must not get
    // that header, because curl writes the multipart type with its boundary.
    Request post =
        api_request(Method::Post, c.path, fake_.token(),
                    std::holds_alternative<std::string>(c.body) ? std::optional<std::string>(json)
                                                                : std::nullopt);
    post.body = c.body;
    post.single_send = c.single_send;
    auto r = client_->send(post);
    auto log = fake_.requests();
    // The log grows across the cases, so the earlier entries are dropped: log[0] is then this
    // case's GET and log[1] the first POST.
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    // One GET plus the POSTs: 2 entries when the body is sent once, 3 when curl replays it.
    ASSERT_EQ(log.size(), 1 + c.seen);
    EXPECT_EQ(log[1].connection, log[0].connection) << "the kept connection carried it";
    // The fake applied the request before closing, so this connection error does not mean that
    // nothing was done.
    if (c.single_send) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text, StartsWith("connection error: "));
    }
  }
}

TEST_F(ClientFake, ConcurrentCallersAreAllAnswered) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = get_tree();
        // A body cut short also comes back with status 200, so body_error has to be checked as
        // well.
        if (r && r->status == 200 && !r->body_error) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(fake_.requests().size(), static_cast<std::size_t>(kThreads * kCalls));
  // A handle serves one call at a time, so 16 threads need at most 16 of them for their 400 calls.
  // More would mean that handles are not being reused.
  EXPECT_LE(client_->handles_created(), static_cast<std::uint64_t>(kThreads));
}

// A reader over a byte pattern that records the sizes it was asked for.
struct PatternReader {
  std::uint64_t available = 0;  // bytes it can give before its end of file
  std::uint64_t given = 0;
  // One entry for each call, in order, holding the room offered and not the bytes given.
  std::vector<std::size_t> asks;

  // The body captures this reader by pointer, so the reader must outlive the send. The declared
  // length is separate from `available`, which lets a test make the source longer or shorter than
  // promised.
  StreamBody body(std::uint64_t declared) {
    return StreamBody{
        declared, [this](char* out, std::size_t max) -> std::expected<std::size_t, std::string> {
          asks.push_back(max);
          // `given` never passes `available`, so the subtraction cannot wrap. Once they are equal
          // this gives 0, the end of the stream.
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, available - given));
          // The pattern runs on across calls: after 26 bytes given, the next piece starts at 'a'
          // again.
          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (given + i) % 26);
          given += n;
          return n;
        }};
  }
};

TEST_F(ClientFake, StreamedBodiesAreReadInSmallPiecesUpToTheirLength) {
  constexpr std::uint64_t kSize = 300'000;
  PatternReader reader{kSize + 1000, 0, {}};  // more on disk than declared: never read past it
  const std::string url = fake_.presigned_url("u/streamed.bin", "application/octet-stream");
  Request put{
      Method::Put,
      url,
      {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(kSize)}},
      reader.body(kSize),
      std::nullopt};
  auto r = get_upload_client().send(put);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  // The reader fills whatever room it is offered and has 1000 bytes to spare, so an exact total
  // shows that the last ask was cut down to the remainder.
  EXPECT_EQ(reader.given, kSize);
  for (const auto ask : reader.asks) EXPECT_LE(ask, kMaxStreamRead);
  const auto object = fake_.object("u/streamed.bin");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, kSize);
  const auto log = fake_.requests_matching("PUT /storage/*");
  ASSERT_EQ(log.size(), 1u);
  // The declared length appears once, with no chunked encoding beside it, and no Authorization
  // header goes to the storage address.
  EXPECT_EQ(header_names(log[0]),
            (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
}

TEST_F(ClientFake, AStreamEndingEarlyAbortsAndStoresNothing) {
  // The reader gives 50,000 bytes and then 0, while the header has already promised 100,000. The
  // service would wait for the rest, so the exchange has to be aborted.
  PatternReader reader{50'000, 0, {}};
  const std::string url = fake_.presigned_url("u/short.bin", "application/octet-stream");
  Request put{Method::Put,
              url,
              {{"Content-Type", "application/octet-stream"}, {"Content-Length", "100000"}},
              reader.body(100'000),
              std::nullopt};
  auto r = get_upload_client().send(put);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(r.error().text, "request error: body ended after 50000 of 100000 bytes");
  // The fake keeps no partial object, so a failed upload leaves nothing that could pass for a
  // finished one.
  EXPECT_FALSE(fake_.object("u/short.bin"));
}

TEST_F(ClientFake, AReaderErrorAbortsWithItsText) {
  const std::string url = fake_.presigned_url("u/err.bin", "application/octet-stream");
  Request put{Method::Put,
              url,
              {{"Content-Type", "application/octet-stream"}},
              StreamBody{10,
                         [](char*, std::size_t) -> std::expected<std::size_t, std::string> {
                           // The reader's own words reach the caller behind the "request error: "
                           // prefix, so a disk failure can be told from a network one.
                           return std::unexpected("Input/output error (os error 5)");
                         }},
              std::nullopt};
  auto r = get_upload_client().send(put);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "request error: Input/output error (os error 5)");
  EXPECT_FALSE(fake_.object("u/err.bin"));
}

TEST_F(ClientFake, BorrowedBytesArePutInPlace) {
  // A borrowed body needs its bytes alive and unchanged until send() returns, which this local
  // ensures.
  const std::string bytes(70'000, 'z');
  const std::string url = fake_.presigned_url("u/borrowed.bin", "application/octet-stream");
  Request put{Method::Put,
              url,
              {{"Content-Type", "application/octet-stream"}},
              BorrowedBody{bytes},
              std::nullopt};
  auto r = get_upload_client().send(put);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200) << r->body;
  const auto object = fake_.object("u/borrowed.bin");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->size, bytes.size());
}

TEST(ClientTls, TrustComesFromTheConfiguredAnchorOnly) {
  test::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1,localhost");
  const auto dir = test::fresh_dir("tls");
  // Built without the fixture because the service has to speak TLS. Its certificate file later
  // serves as the trust anchor.
  fake::FakeService fake({.tls = true, .cert_file = dir / "cert.pem"});
  fake.start();
  test::ScopedEnv api("TOVREL_API_URL", fake.api_url());
  const auto album = fake.add_target({}).id;
  const Request get = api_request(Method::Get, "albuns/" + album + "/fotos/pastas", fake.token());

  // This client has no anchor set, and the fake's certificate is not among those it trusts by
  // default, so the handshake must fail.
  auto untrusting = Client::create(quick());
  ASSERT_TRUE(untrusting);
  auto refused = (*untrusting)->send(get);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CURLE_PEER_FAILED_VERIFICATION) << refused.error().text;
  EXPECT_THAT(refused.error().text, StartsWith("TLS error: "));
  // The missing first letter matches "Connection" and "connection" alike: a trust failure must not
  // read like a connection error anywhere in its text.
  EXPECT_THAT(refused.error().text, ::testing::Not(HasSubstr("onnection")));

  auto settings = quick();
  settings.ca_file = fake.cert_file().string();
  auto trusting = Client::create(settings);
  ASSERT_TRUE(trusting);
  for (int i = 0; i < 3; ++i) {
    auto ok = (*trusting)->send(get);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
  }
  std::set<std::uint64_t> connections;
  for (const auto& r : fake.requests()) connections.insert(r.connection);
  // The refused handshake never got as far as a request, so the log holds just the three trusted
  // calls, which share one TLS connection.
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace tovrel::http
