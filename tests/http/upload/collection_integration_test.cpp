/*
 * Runs the start of an upload collection against a fake HTTP API and a user database.
 * init_collection sends the POST and applies the retry rules; ensure_collection_id wraps it,
 * answering from the database when an id is stored and saving a new one otherwise. The tests count
 * the requests the fake received as well as checking results, because a repeated or missing POST
 * would not show in the returned id. Faults added to the fake shape its replies, and captured log
 * lines show what was recorded on the way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "actors/upload/collection.hpp"
#include "database/repositories/targets.hpp"
#include "http/upload/collection.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::http::upload {
namespace {

using namespace std::chrono_literals;
namespace repo = database::repositories;
// The id is read and stored on the caller's side; its web call is this folder's.
using actors::upload::ensure_collection_id;
// Serves both to look up logged requests and to choose the request a fault applies to, so the two
// stay in step.
constexpr std::string_view kInit = "POST /api/up/init";

class CollectionTest : public test::UserDbTest {
 protected:
  // The base SetUp must come first, as the repository calls below need its database. Both targets
  // are entered in the fake and in the database under the same id, so a test can compare what the
  // API gave with what was stored.
  void SetUp() override {
    test::UserDbTest::SetUp();
    album_ = fake_->add_target({.title = "Casamento"});
    event_ = fake_->add_target({.kind = fake::TargetKind::evento, .title = "Maratona"});
    ASSERT_TRUE(repo::ensure_target_exists(album_.id, "album", "Casamento", {}).has_value());
    ASSERT_TRUE(repo::ensure_target_exists(event_.id, "evento", "Maratona", {}).has_value());
  }

  // Nullopt means that no id is stored. A failed read also returns nullopt, but marks the test as
  // failed, so the two are not confused.
  std::optional<std::string> stored(const std::string& id) {
    auto value = repo::get_target_collection_id(id);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

  // Declared before token_, whose initializer reads the token from it; members are built in
  // declaration order and destroyed in reverse.
  test::FakeApi fake_;
  test::ScopedToken token_{fake_->token()};
  test::RecordedWaits waits_;
  fake::Target album_;
  fake::Target event_;
};

TEST_F(CollectionTest, StartsOnceAndStoresTheId) {
  auto id = ensure_collection_id(album_.id, "album");
  ASSERT_TRUE(id.has_value()) << id.error();
  // Compared with the fake's own record of the target, so the id must come from the reply and not
  // from a local default.
  EXPECT_EQ(*id, fake_->target(album_.id)->collection_id);
  EXPECT_EQ(stored(album_.id), *id);

  const auto posts = fake_->requests_matching(kInit);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].form, (fake::HeaderList{{"album", album_.id}}));
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + fake_->token());
  EXPECT_EQ(posts[0].header("Accept"), "application/json");

  // The second call finds the id stored by the first, and the count of POSTs stays at 1.
  EXPECT_EQ(ensure_collection_id(album_.id, "album"), id);
  EXPECT_EQ(fake_->requests_matching(kInit).size(), 1u) << "a stored id sends nothing";
}

// Calls init_collection directly: it does not look for a stored id, so two calls for the same
// album send two POSTs. Only the exact text "evento" picks the evento field; "Evento" and
// "galeria" are sent as album.
TEST_F(CollectionTest, FormFieldFollowsTheExactKind) {
  ASSERT_TRUE(init_collection(event_.id, "evento").has_value());
  ASSERT_TRUE(init_collection(album_.id, "Evento").has_value());
  ASSERT_TRUE(init_collection(album_.id, "galeria").has_value());
  const auto posts = fake_->requests_matching(kInit);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].form, (fake::HeaderList{{"evento", event_.id}}));
  EXPECT_EQ(posts[1].form, (fake::HeaderList{{"album", album_.id}}));
  EXPECT_EQ(posts[2].form, (fake::HeaderList{{"album", album_.id}}));
}

TEST_F(CollectionTest, Replies) {
  // Added only when the tries are used up. Four POSTs are the first try plus 3 retries, so rows
  // with this prefix expect 4 where requests were answered. Final errors such as a 404 come back
  // without it after one POST.
  const std::string wrapped = "Failed after 3 retries (init_collection): ";
  struct Case {
    std::string name;
    fake::Fault fault;
    std::expected<std::string, std::string> result;  // an error ending in "..." is a prefix
    std::size_t posts;
  };
  const std::string no_id = R"({"status": "success"})";
  const std::string twice = R"({"status": "ok", "collection_id": "a", "collection_id": "b"})";
  std::vector<Case> cases;
  // "ok" and "success" are accepted in lower case only; the rows below with "Success" and "OK" are
  // refused even though they carry an id. A refusal inside a 200 reply is retried like a server
  // error.
  cases.push_back(
      {"ok counts as success",
       fake::Fault(std::string(kInit)).body(R"({"status": "ok", "collection_id": "c1"})"), "c1",
       1});
  cases.push_back(
      {"empty id is kept",
       fake::Fault(std::string(kInit)).body(R"({"status": "success", "collection_id": ""})"), "",
       1});
  cases.push_back({"other status with a message",
                   fake::Fault(std::string(kInit))
                       .always()
                       .body(R"({"status": "Success", "collection_id": "x", "message": "negado"})"),
                   std::unexpected(wrapped + "negado"), 4});
  // A null message counts as no message, so the fixed text takes its place.
  cases.push_back({"other status without a message",
                   fake::Fault(std::string(kInit))
                       .always()
                       .body(R"({"status": "OK", "collection_id": "x", "message": null})"),
                   std::unexpected(wrapped + "Erro ao iniciar upload"), 4});
  cases.push_back({"missing id", fake::Fault(std::string(kInit)).always().body(no_id),
                   std::unexpected(wrapped +
                                   "JSON parse error: missing field `collection_id`. "
                                   "Resposta: " +
                                   no_id),
                   4});
  cases.push_back({"repeated key", fake::Fault(std::string(kInit)).always().body(twice),
                   std::unexpected(wrapped + "JSON parse error: duplicate field `collection_id`"
                                             "..."),
                   4});
  // Both 404 rows end after one POST, but they differ in the error: the JSON message that the
  // album was not found gives TargetNotFound, while a plain "Not Found" body stays an ordinary
  // HTTP error text.
  cases.push_back(
      {"confirmed 404",
       fake::Fault(std::string(kInit)).status(404, R"({"message": "Álbum não encontrado"})"),
       std::unexpected(std::string("TargetNotFound")), 1});
  cases.push_back({"unconfirmed 404", fake::Fault(std::string(kInit)).status(404, "Not Found"),
                   std::unexpected(std::string("HTTP 404 Not Found: Not Found")), 1});
  // The fault covers two requests, so the third POST gets through: 2 failures plus 1 success make
  // 3.
  cases.push_back(
      {"503 then success",
       fake::Fault(std::string(kInit)).times(2).status(503, "busy").header("Retry-After", "7"), "",
       3});
  cases.push_back({"always 500", fake::Fault(std::string(kInit)).always().status(500, "boom"),
                   std::unexpected(wrapped + "HTTP 500 Internal Server Error: boom"), 4});
  cases.push_back({"cut body", fake::Fault(std::string(kInit)).always().cut_reply_after(5),
                   std::unexpected(wrapped + "Erro ao ler resposta: ..."), 4});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault set with always() would otherwise answer the next case too, and the POST count must
    // start from zero for each row.
    fake_->clear_faults();
    fake_->clear_log();
    fake_->add_fault(c.fault);
    auto result = init_collection(album_.id, "album");
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // An empty expected id means that only success is checked. The 503 row needs this, because
      // its id is made by the fake and is not known in the table.
      if (!c.result->empty()) {
        EXPECT_EQ(*result, *c.result);
      }
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      const std::string& want = c.result.error();
      if (want.ends_with("...")) {
        // Drops the three dots and compares the rest as a prefix, for errors whose tail comes from
        // a parser or from the transport.
        EXPECT_TRUE(result.error().starts_with(want.substr(0, want.size() - 3))) << result.error();
      } else {
        EXPECT_EQ(result.error(), want);
      }
    }
    EXPECT_EQ(fake_->requests_matching(kInit).size(), c.posts);
  }
}

TEST_F(CollectionTest, FailureTextsAndLogFields) {
  test::LogCapture logs;
  // The escape ends after \x01 because "i" is not a hex digit, so the header holds one control
  // byte between "req" and "id".
  fake_->add_fault(fake::Fault(std::string(kInit))
                       .status(422, R"({"message": "x"})")
                       .header("Retry-After", "3")
                       .header("X-Request-ID", "req\x01id"));
  auto result = init_collection(album_.id, "album");
  ASSERT_FALSE(result.has_value());
  // A 422 is final: the text has no retry prefix, and exactly one log line is written although
  // that line speaks of weighing a retry.
  EXPECT_EQ(result.error(), R"(HTTP 422 Unprocessable Entity: {"message": "x"})");
  const auto lines =
      logs->matching("[HTTP] - falha ao iniciar collection (vai avaliar retry): HTTP 422 | ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(telemetry::value_text(lines[0].find("retry_after")->value), "3");
  EXPECT_EQ(telemetry::value_text(lines[0].find("request_id")->value), "")
      << "a header with a control byte is left out";
  EXPECT_EQ(telemetry::value_text(lines[0].find("status_code")->value), "422");

  // With the server stopped, the failure is in sending and not in a reply. That is retried, so the
  // log gets one line for each of the 4 tries.
  fake_->stop();
  auto down = init_collection(album_.id, "album");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().starts_with("Failed after 3 retries (init_collection): POST /up/init: "))
      << down.error();
  EXPECT_EQ(
      logs->matching("[HTTP] - erro ao enviar requisição de init collection (vai retentar)").size(),
      4u);
}

TEST_F(CollectionTest, ConcurrentStartsSendOnePost) {
  // The gate holds back the reply to the first POST, which keeps the first caller inside its
  // request while the second one starts.
  fake_->add_fault(fake::Fault(std::string(kInit)).gate("init"));
  auto first =
      std::async(std::launch::async, [&] { return ensure_collection_id(album_.id, "album"); });
  // The second caller may start only once the first POST has arrived; otherwise either one could
  // be first and the wait below would prove nothing.
  ASSERT_TRUE(fake_->wait_for_requests(kInit, 1, 5s));
  auto second =
      std::async(std::launch::async, [&] { return ensure_collection_id(album_.id, "album"); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second caller waits";
  // Must come before the get() calls, which would otherwise block on the held reply. The second
  // caller then answers with the id the first one obtained, without a POST of its own.
  fake_->release_gate("init");
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(b, a);
  EXPECT_EQ(fake_->requests_matching(kInit).size(), 1u);
}

TEST_F(CollectionTest, AfterLogoutNothingIsSent) {
  const auto data = test::fresh_dir("data");
  // The data folder is switched to an empty one before the token is deleted, so no token file from
  // elsewhere can be found.
  test::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  ASSERT_TRUE(modules::auth::delete_token().has_value());
  auto result = ensure_collection_id(album_.id, "album");
  ASSERT_FALSE(result.has_value());
  // A missing token passes through the same retries as a failed request and gets the same prefix,
  // yet no request leaves.
  EXPECT_EQ(result.error(),
            "Failed after 3 retries (init_collection): Arquivo de token não encontrado");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(stored(album_.id), std::nullopt);
}

TEST_F(CollectionTest, AFailedStoreStillAnswersTheId) {
  // Without the table both the lookup and the save fail. The failed lookup is treated as no stored
  // id and leads to a POST; the failed save is logged and the new id is still returned.
  ASSERT_TRUE(db->conn()->execute_batch("DROP TABLE targets").has_value());
  test::LogCapture logs;
  auto id = ensure_collection_id(album_.id, "album");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_FALSE(logs->matching("[HTTP] - erro ao buscar collection_id no banco").empty());
  EXPECT_FALSE(
      logs->matching("[HTTP] - erro ao salvar collection_id no banco, mas continuando").empty());
}

}  // namespace
}  // namespace tovrel::http::upload
