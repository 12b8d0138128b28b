// The account's trouble strands no photo, through the whole actor system, the database gate with
// its real bootstraps, the token store and the fake web service: another user's sign-in while
// the first user's photos are in flight sends none of them with the second user's token, a token
// the service refuses mid-batch and a sign-out each leave the rows waiting (not failed, not
// 'uploading') until the next sign-in sends them all. The actor system starts once per process,
// so every case runs in a process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "modules/auth/token.hpp"
#include "modules/maintenance/bootstrap_hooks.hpp"
#include "support/actor_system.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_system.hpp"

namespace tovrel::actors::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view kPresign = "POST /api/uploads/url-pre-assinada";
constexpr std::string_view kRegister = "POST /api/up/salvar-foto";
constexpr int kPhotos = 30;

class AccountTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ACTOR_REGISTRY().is_set()) GTEST_SKIP() << "the actor system runs once per process";
    (void)database::take_global_pool();
    database::DATABASE_READY.store(false);
    modules::maintenance::install_bootstrap_hooks();
    sys_.start_service();
  }
  void TearDown() override { sys_.fake.stop(); }

  // As the interface signs in: the service's login and the token stored, then (sign_in) the
  // user's database.
  static std::string log_in(const std::string& email, const std::string& password) {
    auto reply = http::send_api(
        http::api_request(http::Method::Post, "login", "",
                          nlohmann::json{{"email", email}, {"password", password}}.dump()));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    if (!reply) return {};
    const auto token = nlohmann::json::parse(reply->body).at("data").at("token").get<std::string>();
    EXPECT_TRUE(modules::auth::store_token(token).has_value());
    return token;
  }
  std::string sign_in(const std::string& email, const std::string& password,
                      const std::string& user) {
    const std::string token = log_in(email, password);
    auto opened = sys_.sign_in(user);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    return token;
  }
  std::string sign_in_a() { return sign_in("foto@example.com", "senha-secreta", "userA"); }

  void start_actors() {
    auto started = init_actor_system(sys_.app, test::fast_actor_settings());
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // kPhotos photos monitored for A's album; every one has its row before this returns.
  void queue_photos() {
    const auto folder = sys_.root / "fotos";
    sys_.write_photos(folder, "IMG", kPhotos);
    auto started = sys_.monitor(folder);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM uploads") == kPhotos; }, 60s));
  }

  static std::int64_t count(const std::string& sql) { return test::SignedInSystem::count(sql); }
  static std::int64_t with_status(const std::string& status) {
    return count("SELECT COUNT(*) FROM uploads WHERE status = '" + status + "'");
  }
  std::size_t answered_registrations() {
    std::size_t n = 0;
    for (const auto& r : sys_.fake.requests_matching(kRegister)) n += r.answered ? 1 : 0;
    return n;
  }
  // Requests that carried `token`.
  std::size_t signed_with(const std::string& token) {
    std::size_t n = 0;
    for (const auto& r : sys_.fake.requests_matching("* /api/*")) {
      n += r.header("Authorization") == "Bearer " + token ? 1 : 0;
    }
    return n;
  }
  // Each photo registered once.
  void expect_each_registered_once() {
    std::multiset<std::string> names;
    for (const auto& r : sys_.fake.registrations()) names.insert(r.original_name);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kPhotos));
    for (const auto& name : names) EXPECT_EQ(names.count(name), 1u) << name;
  }

  test::SignedInSystem sys_{"account-token"};
};

// B signs in while A's photos are claimed and in flight: between B's token stored and B's
// database opened (the interface reads B's record meanwhile) nothing about A's album goes out with
// B's token and nothing more is claimed; A's return sends every photo, each once, none failed.
TEST_F(AccountTokenTest, AnotherUsersSignInSendsNoneOfTheFirstUsersPhotosWithItsToken) {
  const std::string token_a = sign_in_a();
  start_actors();
  // The 6th to 8th presigns are held until B's token is stored: those jobs are in flight.
  sys_.fake.add_fault(fake::Fault(std::string(kPresign)).nth(6).times(3).gate("switch"));
  sys_.fake.add_fault(fake::Fault(std::string(kPresign)).always().delay(300ms));
  queue_photos();
  ASSERT_TRUE(sys_.fake.wait_for_requests(kPresign, 8, 60s));

  test::LogCapture logs;
  const auto b = sys_.fake.add_user(
      {.nome = "Outro", .email = "b@example.com", .password = "senha-b", .token = "b-token"});
  const std::string token_b = log_in("b@example.com", "senha-b");
  ASSERT_EQ(token_b, b.token);
  sys_.fake.release_gate("switch");
  ASSERT_TRUE(eventually([&] { return with_status("uploading") == 0; }, 30s))
      << with_status("uploading");
  EXPECT_FALSE(logs->matching("[Worker] Token não encontrado, pulando upload").empty())
      << "no job of A was in flight at B's sign-in";
  const auto presigns = sys_.fake.requests_matching(kPresign).size();
  std::this_thread::sleep_for(1s);  // the workers ask at their 20 ms pace meanwhile
  EXPECT_EQ(sys_.fake.requests_matching(kPresign).size(), presigns) << "claimed with B's token";
  ASSERT_TRUE(sys_.sign_in("userB").has_value());
  EXPECT_EQ(signed_with(token_b), 0u);

  ASSERT_EQ(sign_in_a(), token_a);
  ASSERT_TRUE(eventually([&] { return with_status("done") == kPhotos; }, 60s))
      << with_status("done");
  EXPECT_EQ(signed_with(token_b), 0u);
  EXPECT_EQ(with_status("failed"), 0);
  expect_each_registered_once();
}

// The service forgets A's token mid-batch: the refused rows wait (none failed), nothing is
// claimed until A signs in again, then every photo is sent.
TEST_F(AccountTokenTest, ARefusedTokenMidBatchLeavesTheRowsWaitingForTheNextSignIn) {
  const std::string old_token = sign_in_a();
  start_actors();
  sys_.fake.add_fault(fake::Fault(std::string(kPresign)).always().delay(200ms));
  test::LogCapture logs;
  queue_photos();
  ASSERT_TRUE(eventually([&] { return answered_registrations() >= 5; }, 60s));
  sys_.fake.revoke_token(old_token);
  ASSERT_TRUE(eventually([&] { return modules::auth::claims_held(); }, 30s));
  // The jobs in flight end; then no row is 'uploading' and none failed.
  ASSERT_TRUE(eventually([&] { return with_status("uploading") == 0; }, 30s))
      << with_status("uploading");
  const auto presigns = sys_.fake.requests_matching(kPresign).size();
  EXPECT_EQ(with_status("failed"), 0);
  EXPECT_GT(with_status("pending"), 0);
  std::this_thread::sleep_for(1s);  // the workers ask at their 20 ms pace meanwhile
  EXPECT_EQ(sys_.fake.requests_matching(kPresign).size(), presigns) << "claimed while refused";

  const std::string new_token = sign_in_a();
  ASSERT_NE(new_token, old_token);
  ASSERT_TRUE(eventually([&] { return with_status("done") == kPhotos; }, 60s))
      << with_status("done");
  EXPECT_EQ(with_status("failed"), 0);
  expect_each_registered_once();
}

// "Sair" while photos are in flight, then A signs in again: no row is left 'uploading' and
// nothing is claimed while signed out; every photo is sent after the sign-in.
TEST_F(AccountTokenTest, ASignOutThenSignInSendsEveryPhotoWithNothingLeftUploading) {
  sign_in_a();
  start_actors();
  sys_.fake.add_fault(fake::Fault(std::string(kPresign)).always().delay(200ms));
  queue_photos();
  ASSERT_TRUE(eventually([&] { return answered_registrations() >= 5; }, 60s));
  ASSERT_TRUE(modules::auth::delete_token().has_value());
  EXPECT_TRUE(modules::auth::claims_held());
  ASSERT_TRUE(eventually([&] { return with_status("uploading") == 0; }, 30s))
      << with_status("uploading");
  const auto presigns = sys_.fake.requests_matching(kPresign).size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sys_.fake.requests_matching(kPresign).size(), presigns) << "claimed while signed out";
  EXPECT_EQ(with_status("failed"), 0);

  const auto signed_in_at = std::chrono::steady_clock::now();
  sign_in_a();
  ASSERT_TRUE(eventually([&] { return with_status("done") == kPhotos; }, 60s))
      << with_status("done");
  EXPECT_LT(std::chrono::steady_clock::now() - signed_in_at, 60s);
  expect_each_registered_once();
}

}  // namespace
}  // namespace tovrel::actors::upload
