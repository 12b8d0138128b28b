// The start-up report against the fake web service, on a real user database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/ipc/commands.hpp"
#include "interface/system/app.hpp"
#include "interface/system/uploader_user.hpp"
#include "support/fake_api.hpp"
#include "support/ipc.hpp"
#include "support/log_capture.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::system {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
constexpr const char* kRoute = "POST /api/uploader/startup";

// ordered_json keeps the order of the text, so comparing these lists checks the order of the keys
// as well as which ones are there.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A missing field gives a visible "<absent>", so the comparison fails with a readable message and
// no null pointer is followed.
std::string field(const telemetry::Event& e, std::string_view name) {
  const auto* f = e.find(name);
  return f ? telemetry::value_text(f->value) : "<absent>";
}

// Joins a fresh user database, a fake web service and a stored token that the service accepts. A
// test bends one of the three, calls report_info_to_api or its command, and then looks at the
// answer, at the requests the service received and, in some cases, at the log.
class StartupReport : public test::UserDbTest {
 protected:
  void SetUp() override {
    // The base class prepares the database that db refers to, so it has to run first; the metrics
    // are read from there.
    UserDbTest::SetUp();
    // The stored token carries spaces and a line break on purpose. The header check in the first
    // test expects it bare, so it must be trimmed before it is sent.
    token.emplace("  " + fake->token() + "\n");
  }

  test::FakeApi fake;
  std::optional<test::ScopedToken> token;
  // A short limit, so that a call that hangs ends the test in about two seconds.
  ReportOptions quick{std::chrono::milliseconds(2000)};
};

TEST_F(StartupReport, PostsTheReportAndSettlesTheAnswer) {
  // One row of each kind that the metrics tell apart. m1 has no monitoring and counts as manual,
  // 10 bytes and done; s1 belongs to monitoring 4 and counts as sync, 5 bytes and pending. The
  // queue total is therefore 10 + 5 = 15, and the log's size of 6 is the length of "falhou".
  ASSERT_TRUE(db->conn()->execute_batch(R"sql(
    INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'A');
    INSERT INTO monitorings (id, target_id, root_path, status) VALUES (4, 't1', '/fotos', 'active');
    INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, monitoring_id) VALUES
      ('m1', 't1', 'a.jpg', '/a.jpg', 10, 'done', NULL), ('s1', 't1', 'b.jpg', '/b.jpg', 5, 'pending', 4);
    INSERT INTO logs (id, event_type, level, message) VALUES ('l1', 'x', 'error', 'falhou');
  )sql"));
  // The service says that no update is required, yet asks for at least 9.0.0. As nothing is
  // forced, the program compares the versions itself and sets the flag. The unknown key canal must
  // not make the answer unreadable, and store_url is left out to show that it becomes empty.
  fake->set_version_info({{"min_version", "9.0.0"},
                          {"recommended_version", "9.1.0"},
                          {"latest_version", "9.1.0"},
                          {"update_required", false},
                          {"update_available", true},
                          {"force_update", false},
                          {"feature_flags", {{"beta", {1, 2}}}},
                          {"canal", "estável"}});
  test::LogCapture logs;

  auto answer = report_info_to_api(quick);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->update_required) << "2.6.2 is below 9.0.0";
  EXPECT_EQ(answer->store_url, std::nullopt);
  EXPECT_EQ(answer->feature_flags, json({{"beta", {1, 2}}}));

  const auto sent = fake->requests_matching(kRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + fake->token());
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  const auto body = ordered_json::parse(sent[0].body);
  // Parsing and writing the body again gives the same bytes only if it had no extra white space.
  EXPECT_EQ(body.dump(), sent[0].body) << "compact";
  EXPECT_EQ(keys(body), (std::vector<std::string>{"app_version", "system_info", "metrics"}));
  EXPECT_EQ(body["app_version"], "2.6.2");
  EXPECT_EQ(body["system_info"], get_system_info().to_json());
  const auto& m = body["metrics"];
  EXPECT_EQ(keys(m),
            (std::vector<std::string>{"database", "queue", "uploads", "monitors", "logs"}));
  EXPECT_EQ(keys(m["database"]), (std::vector<std::string>{"size_bytes", "size_mb"}));
  // The size of the database file depends on SQLite and the schema, so it is only known to be
  // above zero.
  EXPECT_GT(m["database"]["size_bytes"].get<std::int64_t>(), 0);
  // Comparing the written text, and not single values, also fixes the order of the keys and shows
  // that counts of zero are sent and not left out.
  EXPECT_EQ(m["queue"].dump(),
            R"({"pending":1,"uploading":0,"done":1,"failed":0,"total_size_bytes":15})");
  EXPECT_EQ(m["uploads"].dump(), R"({"manual":{"total":1,"successful":1,"failed":0},)"
                                 R"("sync":{"total":1,"successful":0,"failed":0}})");
  EXPECT_EQ(m["monitors"].dump(),
            R"({"active":1,"paused":0,"total":1,"folders":[)"
            R"({"id":4,"path":"/fotos","status":"active","last_sync":null}]})");
  EXPECT_EQ(m["logs"].dump(), R"({"total":1,"errors":1,"warnings":0,"total_size_bytes":6})");

  const auto received = logs->matching("[UploaderUser] Resposta HTTP recebida");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(field(received[0], "status"), "200");
  EXPECT_NE(received[0].find("elapsed_ms"), nullptr);
  const auto done = logs->matching("[UploaderUser] Response recebida com sucesso");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "update_required"), "true");
  EXPECT_EQ(field(done[0], "update_available"), "true");
  // The token must appear in no message and no field, whichever part of the call wrote the event.
  for (const auto& e : logs->events()) {
    EXPECT_EQ(e.message.find(fake->token()), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(telemetry::value_text(f.value).find(fake->token()), std::string::npos) << f.name;
    }
  }
}

TEST_F(StartupReport, RepliesOutsideSuccessAnswerTheNeutralBlock) {
  // A reply outside the success range is not a failure of the call: the caller gets a block built
  // from the running version, and the status and body go to the log as an error. The 301 is
  // treated like the others.
  for (int status : {500, 503, 404, 301}) {
    fake->add_fault(fake::Fault(kRoute).status(status, "<h1>fora do ar</h1>"));
    // A new capture for each status, so the count of one below belongs to this reply alone.
    test::LogCapture logs;
    auto answer = report_info_to_api(quick);
    ASSERT_TRUE(answer) << status << ": " << answer.error();
    EXPECT_EQ(*answer, neutral_version_info("2.6.2")) << status;
    const auto errors = logs->matching("[UploaderUser] API retornou erro");
    ASSERT_EQ(errors.size(), 1u) << status;
    EXPECT_EQ(errors[0].level, telemetry::Level::Error);
    EXPECT_EQ(field(errors[0], "status"), std::to_string(status));
    EXPECT_EQ(field(errors[0], "error"), "<h1>fora do ar</h1>");
  }
  // The status has arrived before the body breaks off, and it alone decides: the answer is the
  // neutral block again. With a success status the same break is an error, as the next test shows.
  fake->add_fault(fake::Fault(kRoute).status(502).cut_reply_after(3));
  EXPECT_EQ(report_info_to_api(quick).value(), neutral_version_info("2.6.2"))
      << "a body that broke off stands as \"Unknown error\"";
}

TEST_F(StartupReport, UnreadableRepliesFailWithTheReadersText) {
  // Valid in itself, so each JSON row below fails only for the one fault put around it.
  const std::string block = R"({
      "min_version": "2.0.0", "recommended_version": "2.6.2", "latest_version": "2.6.2",
      "update_required": false, "update_available": false, "force_update": false,
      "feature_flags": {}})";
  const std::string good = R"({"success": true, "message": "ok", "version_info": )" + block + "}";
  struct Case {
    std::string body;
    std::string error_part;
  };
  // The reader is strict. A key given twice, a missing message, a null where text is due and
  // anything after the closing brace each make the whole reply unreadable; no part of it is used.
  const Case cases[] = {
      {R"({"success": true, "success": true, "message": "ok", "version_info": )" + block + "}",
       "duplicate field `success`"},
      {R"({"success": true, "version_info": )" + block + "}", "missing field `message`"},
      {R"({"success": true, "message": null, "version_info": )" + block + "}", "message"},
      {good + "lixo", "line"},
      {"<!DOCTYPE html><html><body>Bad gateway</body></html>", "line 1"},
  };
  for (const auto& c : cases) {
    fake->add_fault(fake::Fault(kRoute).body(c.body));
    auto answer = report_info_to_api(quick);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_TRUE(answer.error().starts_with("Erro ao parsear response: ")) << answer.error();
    EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << answer.error();
  }
  // The body would be a good one, but only 10 bytes of it arrive. With a success status that ends
  // as a parse error and not as the neutral block.
  fake->add_fault(fake::Fault(kRoute).body(good).cut_reply_after(10));
  auto cut = report_info_to_api(quick);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Erro ao parsear response: ")) << cut.error();
  // Five rows and the reply that was cut: one request for each call.
  EXPECT_EQ(fake->requests_matching(kRoute).size(), 6u) << "never retried";
}

TEST_F(StartupReport, TransportFailuresEndTheCall) {
  // The reply would take 30 s while the call below allows 300 ms, so the limit decides, with a
  // wide margin on slow machines.
  fake->add_fault(fake::Fault(kRoute).delay(std::chrono::seconds(30)));
  test::LogCapture logs;
  auto late = report_info_to_api(ReportOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Erro ao enviar request: timed out: ")) << late.error();
  const auto failed = logs->matching("[UploaderUser] Falha ao conectar com API");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "url"), fake->api_url() + "/uploader/startup");
  // The request did reach the service before time ran out, and it was not sent a second time.
  EXPECT_EQ(fake->requests_matching(kRoute).size(), 1u);

  // Starting a service and stopping it again gives a well-formed address with nobody listening.
  // The address is taken while the service still runs, and the variable then points the next call
  // at it.
  fake::FakeService gone;
  gone.start();
  const std::string closed = gone.api_url();
  gone.stop();
  test::ScopedEnv api("TOVREL_API_URL", closed);
  auto refused = report_info_to_api(quick);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Erro ao enviar request: connection error: "))
      << refused.error();
}

TEST_F(StartupReport, NoTokenNoDatabaseNoRequest) {
  // The store is emptied and the data folder is new, so no token file can be found there either.
  test::ScopedEnv data("XDG_DATA_HOME", test::fresh_dir("data").string());
  token->set(std::nullopt);
  auto no_token = report_info_to_api(quick);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error(), "Erro ao obter token: Arquivo de token não encontrado");

  // The token is put back, or the call would end at the token check again and never come to the
  // database.
  token->set(fake->token());
  db.reset();
  auto no_db = report_info_to_api(quick);
  ASSERT_FALSE(no_db);
  EXPECT_EQ(
      no_db.error(),
      "Erro ao coletar métricas de database: Database não inicializado. Faça login primeiro.");
  // Both faults are found before anything is sent: the token and the metrics have to be at hand
  // first.
  EXPECT_TRUE(fake->requests_matching(kRoute).empty());
}

TEST_F(StartupReport, TheCommandAnswersTheBlockInItsOrderOrTheErrorText) {
  ipc::CommandTable table;
  register_system_commands(table);
  test::IpcHarness ipc(std::move(table));
  // The keys are set in a different order from the one expected below, so the order of the answer
  // can only come from the program's own block. store_url is not set and has to show up as null,
  // and a null feature_flags stays null.
  fake->set_version_info({{"feature_flags", nullptr},
                          {"force_update", true},
                          {"update_available", true},
                          {"update_required", false},
                          {"latest_version", "3.0.0"},
                          {"recommended_version", "3.0.0"},
                          {"min_version", "3.0.0"},
                          {"release_notes", "Novidades"}});
  auto r = ipc.call("report_info_to_api");
  ASSERT_TRUE(r && r->ok) << (r ? r->text : "no reply");
  // 2.6.2 is below the minimum of 3.0.0, which in the first test turned update_required to true.
  // Here force_update is set, and the service's false is kept.
  EXPECT_EQ(r->text, R"({"min_version":"3.0.0","recommended_version":"3.0.0",)"
                     R"("latest_version":"3.0.0","update_required":false,"update_available":true,)"
                     R"("force_update":true,"store_url":null,"release_notes":"Novidades",)"
                     R"("feature_flags":null})")
      << "forced: the service's flag stands";

  // The reader names the first field it misses, and the command passes the error text on as a JSON
  // string.
  fake->add_fault(fake::Fault(kRoute).body("{}"));
  r = ipc.call("report_info_to_api");
  ASSERT_TRUE(r && !r->ok);
  EXPECT_EQ(r->value, json("Erro ao parsear response: missing field `success`"));
}

}  // namespace
}  // namespace tovrel::interface::system
