#include "observability/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/report_test_support.hpp"
#include "support/observability/scope.hpp"

namespace tovrel::observability {
namespace {

using namespace std::chrono_literals;

TEST(ParseDsn, Table) {
  struct Case {
    std::string dsn;
    std::optional<std::string> url;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"https://abc@o1.ingest.example.com/123", "https://o1.ingest.example.com/api/123/envelope/"},
      {"http://abc:secret@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"https://abc@host/sub/path/55/", "https://host/sub/path/api/55/envelope/"},
      {"", std::nullopt},
      {"abc@host/1", std::nullopt},
      {"ftp://abc@host/1", std::nullopt},
      {"https://host/1", std::nullopt},
      {"https://@host/1", std::nullopt},
      {"https://abc@host", std::nullopt},
      {"https://abc@host/x", std::nullopt},
      {"https://abc@host:port/1", std::nullopt},
      {"https://abc@/1", std::nullopt},
      {"https://a b@host/1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto dsn = parse_dsn(c.dsn);
    ASSERT_EQ(dsn.has_value(), c.url.has_value()) << c.dsn;
    if (dsn) {
      EXPECT_EQ(dsn->envelope_url(), *c.url) << c.dsn;
    }
  }
  EXPECT_EQ(
      parse_dsn("https://key1@h/1")->auth_header().find("sentry_key=key1") != std::string::npos,
      true);
}

TEST(ParseRetryAfter, SecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(parse_retry_after("30", now), 30s);
  EXPECT_EQ(parse_retry_after(" 5 ", now), 5s);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-1", now), std::nullopt);
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:14:20 GMT", now), 60s);
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), 0s);
  // One day at most, however far the service asks for.
  EXPECT_EQ(parse_retry_after("86401", now), kMaxRetryAfter);
  EXPECT_EQ(parse_retry_after("9300000000", now), kMaxRetryAfter);
  EXPECT_EQ(parse_retry_after("99999999999999999999999999", now), kMaxRetryAfter);
  EXPECT_EQ(parse_retry_after("Fri, 14 Nov 2025 22:14:20 GMT", now), kMaxRetryAfter);
}

class ClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    transport_->hold(false);
    stop_client();
    clear_scope();
  }
  void start(SenderSettings sender = {}, BeforeSend hook = {}) {
    ClientOptions options;
    options.dsn = "https://pub@reports.example.com/9";
    options.release = "rel@1";
    options.environment = "env";
    options.transport = transport_;
    options.sender = sender;
    options.before_send = std::move(hook);
    options.max_breadcrumbs = 3;
    ASSERT_TRUE(start_client(std::move(options)));
  }
  std::shared_ptr<testing::RecordingTransport> transport_ =
      std::make_shared<testing::RecordingTransport>();
};

TEST_F(ClientTest, EnvelopeCarriesEventScopeAndAuth) {
  start();
  set_user(User{"u1", "a@b.c", "Ana"});
  set_tag("area", "upload");
  set_context("app", {{"build", "x"}});
  for (int i = 0; i < 5; ++i)
    add_breadcrumb({std::chrono::system_clock::now(), "cat", std::to_string(i)});
  ReportEvent event;
  event.message = "falhou";
  event.tags["area"] = "own";
  const auto id = capture_event(event);
  ASSERT_TRUE(id);
  ASSERT_TRUE(flush(5s));
  const auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 1U);
  const auto& request = sent[0].request;
  EXPECT_EQ(request.url, "https://reports.example.com/api/9/envelope/");
  bool saw_auth = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "X-Sentry-Auth") saw_auth = value.find("sentry_key=pub") != std::string::npos;
    if (name == "Content-Type") {
      EXPECT_EQ(value, "application/x-sentry-envelope");
    }
  }
  EXPECT_TRUE(saw_auth);
  const auto envelope = testing::parse_envelope(request.body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->header["event_id"], *id);
  EXPECT_EQ(envelope->item_header["type"], "event");
  const auto& e = envelope->payload;
  EXPECT_EQ(e["event_id"], *id);
  EXPECT_EQ(e["message"]["formatted"], "falhou");
  EXPECT_EQ(e["user"], (nlohmann::json{{"id", "u1"}, {"email", "a@b.c"}, {"username", "Ana"}}));
  EXPECT_EQ(e["tags"]["area"], "own");  // the event's own value wins over the scope's
  EXPECT_EQ(e["contexts"]["app"]["build"], "x");
  EXPECT_EQ(e["release"], "rel@1");
  EXPECT_EQ(e["environment"], "env");
  ASSERT_EQ(e["breadcrumbs"]["values"].size(), 3U);  // the ring keeps the newest
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "2");
}

TEST_F(ClientTest, HookSeesScopeAndCanDrop) {
  std::optional<User> seen;
  start({}, [&](ReportEvent e) -> std::optional<ReportEvent> {
    seen = e.user;
    if (e.message == "drop") return std::nullopt;
    return e;
  });
  set_user(User{"u9", std::nullopt, std::nullopt});
  EXPECT_FALSE(capture_message("drop", ReportLevel::Error));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, "u9");
  EXPECT_TRUE(capture_message("keep", ReportLevel::Warning));
  ASSERT_TRUE(flush(5s));
  ASSERT_EQ(transport_->events().size(), 1U);
  EXPECT_EQ(transport_->events()[0]["level"], "warning");
}

TEST_F(ClientTest, FullQueueDropsInsteadOfBlocking) {
  SenderSettings settings;
  settings.queue_capacity = 2;
  start(settings);
  transport_->hold(true);
  ASSERT_TRUE(capture_message("1", ReportLevel::Error));
  ASSERT_TRUE(transport_->wait_entered(1, 5s));  // in flight: the queue is empty again
  EXPECT_TRUE(capture_message("2", ReportLevel::Error));
  EXPECT_TRUE(capture_message("3", ReportLevel::Error));
  EXPECT_FALSE(capture_message("4", ReportLevel::Error));
  transport_->hold(false);
  ASSERT_TRUE(flush(5s));
  EXPECT_EQ(transport_->sent().size(), 3U);
}

TEST_F(ClientTest, RateLimitDefersTheNextSend) {
  SenderSettings settings;
  settings.retry_after_second = 40ms;
  settings.default_retry_after = 120ms;
  start(settings);
  transport_->answer_next({429, "2"});
  transport_->answer_next({429, std::nullopt});
  ASSERT_TRUE(capture_message("a", ReportLevel::Error));
  ASSERT_TRUE(transport_->wait_for(1, 5s));
  ASSERT_TRUE(capture_message("b", ReportLevel::Error));
  ASSERT_TRUE(capture_message("c", ReportLevel::Error));
  ASSERT_TRUE(flush(5s));
  const auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_GE(sent[1].at - sent[0].at, 80ms);   // Retry-After: 2
  EXPECT_GE(sent[2].at - sent[1].at, 120ms);  // no Retry-After: the default
}

TEST_F(ClientTest, SessionAtStart) {
  start();
  start_session();
  ASSERT_TRUE(flush(5s));
  const auto sent = transport_->sent();
  ASSERT_EQ(sent.size(), 1U);
  const auto envelope = testing::parse_envelope(sent[0].request.body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->item_header["type"], "session");
  EXPECT_EQ(envelope->payload["init"], true);
  EXPECT_EQ(envelope->payload["status"], "ok");
  EXPECT_EQ(envelope->payload["attrs"]["release"], "rel@1");
}

TEST_F(ClientTest, CaptureFromInsideTheHookIsNotReentered) {
  int calls = 0;
  start({}, [&](ReportEvent e) -> std::optional<ReportEvent> {
    ++calls;
    capture_message("inner", ReportLevel::Error);
    return e;
  });
  EXPECT_TRUE(capture_message("outer", ReportLevel::Error));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovrel::observability
