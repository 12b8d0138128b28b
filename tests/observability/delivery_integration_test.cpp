#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "observability/report_layer.hpp"
#include "observability/report_test_support.hpp"
#include "observability/sentry.hpp"
#include "support/observability/scope.hpp"
#include "support/telemetry/layers.hpp"
#include "support/user_db.hpp"
#include "telemetry/log.hpp"

namespace tovrel::observability {
namespace {

using namespace std::chrono_literals;

// A loopback ingestion endpoint that records every envelope and can answer 429 first.
class Sink {
 public:
  struct Received {
    std::string body;
    std::string auth;
    std::string content_type;
    std::chrono::steady_clock::time_point at;
  };

  Sink() {
    server_.Post(R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
      std::unique_lock lock(mutex_);
      received_.push_back({req.body, req.get_header_value("X-Sentry-Auth"),
                           req.get_header_value("Content-Type"), std::chrono::steady_clock::now()});
      changed_.notify_all();
      if (hang_next_) {
        hang_next_ = false;
        changed_.wait(lock, [this] { return released_; });
      }
      if (!script_.empty()) {
        res.status = script_.front().status;
        if (!script_.front().retry_after.empty()) {
          res.set_header("Retry-After", script_.front().retry_after);
        }
        script_.erase(script_.begin());
      } else if (limited_ > 0) {
        --limited_;
        res.status = 429;
        res.set_header("Retry-After", "1");
      } else {
        res.status = 200;
        res.set_content(R"({"id":"x"})", "application/json");
      }
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Sink() {
    release();
    server_.stop();
    thread_.join();
  }
  // The next request is answered with this status (and Retry-After, when given).
  void answer_next(int status, std::string retry_after = "") {
    std::lock_guard lock(mutex_);
    script_.push_back({status, std::move(retry_after)});
  }
  // The next request gets no answer until release().
  void hang_next() {
    std::lock_guard lock(mutex_);
    hang_next_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42"; }
  void limit_next(int n) {
    std::lock_guard lock(mutex_);
    limited_ = n;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : received()) {
      auto e = testing::parse_envelope(r.body);
      if (e && e->item_header.value("type", "") == "event") out.push_back(e->payload);
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  int limited_ = 0;
  struct Answer {
    int status;
    std::string retry_after;
  };
  std::vector<Answer> script_;
  bool hang_next_ = false;
  bool released_ = false;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_scope();
    layer_id_ = telemetry::add_layer(std::make_shared<ReportLayer>());
  }
  void TearDown() override {
    telemetry::remove_layer(layer_id_);
    stop_client();
    clear_scope();
  }
  void start(SenderSettings sender = {}) {
    SentryConfig config;
    config.dsn = sink_.dsn();
    config.environment = "loopback";
    ASSERT_EQ(start_reporting(config, nullptr, sender), ReportingState::Active);
  }
  Sink sink_;
  std::uint64_t layer_id_ = 0;
};

TEST_F(DeliveryTest, ErrorEventsReachTheServiceOnceAndNoiseNever) {
  start();
  set_report_user("loop-user", std::nullopt, "l@example.com");
  telemetry::warn("app::upload", "[Worker] tentando de novo", {{"retries", 1U}});
  telemetry::error("app::upload", "[Worker] - envio falhou para 1234567890123",
                   {{"target_id", "t-1"}, {"file_size", std::int64_t{2048}}});
  telemetry::error("app::upload", "[Worker] - envio falhou para 9876543210987");  // same signature
  telemetry::error("app::upload", "[Worker] - Falha: HTTP 404 ao listar");        // noise
  ASSERT_TRUE(flush(5s));
  ASSERT_TRUE(sink_.wait_for(2, 5s));

  const auto received = sink_.received();
  ASSERT_EQ(received.size(), 2U);  // the session and one report
  EXPECT_NE(received[0].auth.find("sentry_key=publickey"), std::string::npos);
  EXPECT_EQ(received[0].content_type, "application/x-sentry-envelope");
  const auto session = testing::parse_envelope(received[0].body);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->item_header["type"], "session");

  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 1U);
  const auto& e = events[0];
  EXPECT_EQ(e["message"]["formatted"], "Worker: envio falhou para NUM");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "envio falhou para 1234567890123");
  EXPECT_EQ(e["contexts"][std::string(kFieldsContext)]["file_size"], 2048);
  EXPECT_EQ(e["contexts"]["tovrel_error"]["source"], "app::upload");
  EXPECT_EQ(e["user"]["id"], "loop-user");
  EXPECT_EQ(e["environment"], "loopback");
  EXPECT_EQ(e["fingerprint"][0], "tovrel-uploader");
  EXPECT_EQ(e["tags"]["dedupe.source"], "app::upload");
  EXPECT_EQ(e["breadcrumbs"]["values"][0]["message"], "[Worker] tentando de novo");
}

TEST_F(DeliveryTest, TooManyRequestsDefersTheNextEnvelope) {
  SenderSettings sender;
  sender.retry_after_second = 150ms;
  start(sender);
  ASSERT_TRUE(sink_.wait_for(1, 5s));  // the session
  sink_.limit_next(1);
  ASSERT_TRUE(capture_message("[Loop] - primeiro relatório", ReportLevel::Error));
  ASSERT_TRUE(sink_.wait_for(2, 5s));
  ASSERT_TRUE(capture_message("[Loop] - segundo relatório", ReportLevel::Error));
  ASSERT_TRUE(flush(5s));
  const auto received = sink_.received();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_GE(received[2].at - received[1].at, 150ms);
  EXPECT_EQ(sink_.events().back()["message"]["formatted"], "Loop: segundo relatório");
}

TEST_F(DeliveryTest, AServerErrorDoesNotHoldBackTheNextEnvelope) {
  start();
  ASSERT_TRUE(sink_.wait_for(1, 5s));  // the session
  sink_.answer_next(500);
  ASSERT_TRUE(capture_message("[Loop] - recusado pelo servidor", ReportLevel::Error));
  ASSERT_TRUE(capture_message("[Loop] - depois da recusa", ReportLevel::Error));
  ASSERT_TRUE(sink_.wait_for(3, 5s));
  EXPECT_EQ(sink_.events().back()["message"]["formatted"], "Loop: depois da recusa");
}

TEST_F(DeliveryTest, AHugeRetryAfterPausesForADayAtMost) {
  start();  // one Retry-After second is a real second here
  ASSERT_TRUE(sink_.wait_for(1, 5s));
  sink_.answer_next(429, "9300000000");
  ASSERT_TRUE(capture_message("[Loop] - limite enorme", ReportLevel::Error));
  ASSERT_TRUE(sink_.wait_for(2, 5s));
  ASSERT_TRUE(capture_message("[Loop] - espera a pausa", ReportLevel::Error));
  // Were the pause lost to an overflow, this one would follow at once.
  EXPECT_FALSE(sink_.wait_for(3, 300ms));
  const auto before = std::chrono::steady_clock::now();
  stop_client();
  // A stop that waited for the pause would take a day; seconds leave a busy core its turn.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(DeliveryTest, StoppingNeverWaitsForAPostInFlight) {
  start();
  ASSERT_TRUE(sink_.wait_for(1, 5s));
  sink_.hang_next();
  ASSERT_TRUE(capture_message("[Loop] - servidor parado", ReportLevel::Error));
  ASSERT_TRUE(sink_.wait_for(2, 5s));  // the request is in, its answer never comes
  const auto before = std::chrono::steady_clock::now();
  stop_client();
  // A stop that waited for the answer would wait until the release below.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  sink_.release();
}

// Logging an ERROR must not wait for the database, whatever holds it. A call that waited for the
// report's once-a-day claim would take at least the claim's own wait: its busy wait with the
// write lock held, its checkout wait with every connection out. On a busy core a call that
// waits for nothing has taken 60 ms, so the bounds are those waits, not a guess at "at once".
TEST_F(DeliveryTest, AnErrorLoggedWhileTheDatabaseIsHeldReturnsAtOnce) {
  constexpr auto kClaimBusyWait = 250ms;
  constexpr auto kClaimCheckoutWait = 1000ms;
  database::PoolSettings settings;
  settings.max_connections = 2;
  auto db = test::UserDb::open("report_db", settings);
  ASSERT_TRUE(db.has_value()) << db.error();
  start();
  ASSERT_TRUE(sink_.wait_for(1, 5s));
  auto timed_error = [](const std::string& message) {
    const auto before = std::chrono::steady_clock::now();
    telemetry::error("app::test::held", message);
    return std::chrono::steady_clock::now() - before;
  };
  {
    auto writer = db->conn();  // another connection holds the write lock
    ASSERT_TRUE(
        writer->execute_batch("BEGIN IMMEDIATE; INSERT INTO preferences (key, value) "
                              "VALUES ('x', 'y');"));
    EXPECT_LT(timed_error("[Held] - erro durante uma escrita longa"), kClaimBusyWait);
    auto second = db->conn();  // and now every connection is out
    EXPECT_LT(timed_error("[Held] - erro com o pool esgotado"), kClaimCheckoutWait);
    // Generous: on a loaded machine the two short claim waits and the posts can take seconds.
    ASSERT_TRUE(sink_.wait_for(3, 30s));  // the claims fell back and the reports went out
  }
  ASSERT_TRUE(flush(5s));
  EXPECT_EQ(sink_.events().size(), 2U);
}

}  // namespace
}  // namespace tovrel::observability
