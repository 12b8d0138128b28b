// The pause, tray-statistics and locale commands through the real dispatcher, over a real user
// database.
#include "interface/tray/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "actors/registry.hpp"
#include "database/repositories/preferences.hpp"
#include "modules/i18n/i18n.hpp"
#include "modules/tray/state.hpp"
#include "support/eventually.hpp"
#include "support/ipc.hpp"
#include "support/user_db.hpp"

namespace tovrel::interface::tray {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace state = modules::tray;

// Drives the tray commands by name and checks both their answers and the state they leave behind:
// the process-wide pause flag, the preference stored in the user database and the current locale.
// The fixture opens a new database for each test and puts the shared flag and locale back
// afterwards. Storing the pause preference happens in a spawned task, so a test has to wait for
// those tasks before it reads the preference or lets the database go.
std::optional<std::string> stored_pause() {
  auto value = database::repositories::get_preference(state::kPausedPreference);
  return value ? *value : std::nullopt;
}

class TrayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state::UPLOADS_PAUSED.store(false);
    auto opened = test::UserDb::open("db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
  }
  // Spawned tasks must finish first, because they may still be writing to the database that goes
  // away with the fixture. The locale is reset under its mutex, as it is shared with other code.
  void TearDown() override {
    ASSERT_TRUE(test::spawned_tasks_done());
    state::UPLOADS_PAUSED.store(false);
    std::unique_lock lock(modules::i18n::APP_LOCALE().mutex);
    modules::i18n::APP_LOCALE().code = "pt";
  }

  // The default leaves the pool settings as they are; the statistics test passes its own wait and
  // its own way to ask the pool.
  static ipc::CommandTable table(modules::tray::CollectSettings collect = {}) {
    ipc::CommandTable t;
    add_tray_commands(t, collect);
    return t;
  }

  // For commands expected to succeed: a missing or failed reply is reported with the command's
  // name. Without a reply it returns JSON null, so the caller's comparison can go on.
  json call(test::IpcHarness& ipc, const std::string& name, json args = json::object()) {
    auto reply = ipc.call(name, std::move(args));
    EXPECT_TRUE(reply.has_value()) << name;
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->ok) << name << ": " << reply->text;
    return reply->value;
  }

  std::optional<test::UserDb> db;
};

TEST_F(TrayCommands, PauseCommandsAnswerAndStore) {
  test::IpcHarness ipc(table());
  struct Step {
    const char* command;
    bool answer;
    bool paused;
  };
  // The answers differ in meaning. is_paused and toggle_pause answer the resulting state, while
  // pause and resume answer true for success, so resume gives true with paused false. Each of
  // those two is sent twice to show that repeating it changes neither answer nor state.
  const Step steps[] = {
      {"is_paused_command", false, false},     {"toggle_pause_command", true, true},
      {"is_paused_command", true, true},       {"toggle_pause_command", false, false},
      {"pause_uploads_command", true, true},   {"pause_uploads_command", true, true},
      {"resume_uploads_command", true, false}, {"resume_uploads_command", true, false},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(call(ipc, step.command), step.answer) << step.command;
    EXPECT_EQ(state::UPLOADS_PAUSED.load(), step.paused) << step.command;
    // The flag changes at once but the preference is written in the background; reading it earlier
    // could find the old value.
    ASSERT_TRUE(test::spawned_tasks_done());
    // Asking for the state stores nothing, and on the first step no preference exists yet.
    if (std::string(step.command) != "is_paused_command") {
      EXPECT_EQ(stored_pause(), step.paused ? "true" : "false") << step.command;
    }
  }
}

TEST_F(TrayCommands, StatsWithASilentPoolAnswerTheBasicFigures) {
  // The registry has a pool channel that nobody reads, so the request is accepted but never
  // answered and the command has to give up after its 20 ms wait.
  actors::RegistryCell silent_registry;
  auto registry = std::make_shared<actors::ActorRegistry>();
  registry->pool = runtime::Channel<actors::upload::PoolMessage>::create();  // never read
  silent_registry.set(registry);
  test::IpcHarness ipc(
      table({.pool_wait = 20ms, .ask_pool = actors::pool_metrics_through(silent_registry)}));
  ASSERT_TRUE(db->conn()->execute(
      "INSERT INTO targets (id, type, name) VALUES ('t1', 'album', 'Formatura')", {}));
  // One row per status: of the four, three count as queued and two as pending. active_now stays 0
  // in spite of the uploading row, so that figure is not taken from the table.
  for (const char* status : {"pending", "preparing", "uploading", "done"}) {
    ASSERT_TRUE(db->conn()->execute(
        "INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status) "
        "VALUES (?, 't1', 'a.jpg', '/a.jpg', 1, ?)",
        {std::string("u-") + status, std::string(status)}));
  }
  state::UPLOADS_PAUSED.store(true);
  const auto started = std::chrono::steady_clock::now();
  const auto reply = ipc.call_on_pool("get_tray_stats");
  ASSERT_TRUE(reply.has_value());
  // Proves that the pool was really asked and waited for; an immediate fallback would finish
  // sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
  ASSERT_TRUE(reply->ok) << reply->text;
  const auto& v = reply->value;
  EXPECT_EQ(v.size(), 13u);
  EXPECT_EQ(v["total_in_queue"], 3);
  EXPECT_EQ(v["pending_count"], 2);
  EXPECT_EQ(v["workers"], 2);
  EXPECT_EQ(v["active_now"], 0);
  EXPECT_EQ(v["max_workers_by_throughput"], 100);
  EXPECT_EQ(v["throttle_factor"], 1.0);
  EXPECT_EQ(v["is_paused"], true);
  // The 14 characters are the opening brace, the quoted key of 12 and the colon.
  EXPECT_EQ(reply->text.substr(0, 14), R"({"active_now":)");  // keys sorted
}

TEST_F(TrayCommands, LocaleCommands) {
  // LANGUAGE is a list separated by colons; the first entry, es_ES.UTF-8, decides and is cut to
  // es.
  test::ScopedEnv language("LANGUAGE", "es_ES.UTF-8:en");
  test::IpcHarness ipc(table());
  EXPECT_EQ(call(ipc, "get_system_locale"), "es");

  const auto before = modules::i18n::LOCALE_VERSION().load();
  EXPECT_EQ(call(ipc, "set_app_locale", {{"locale", "fr"}}), nullptr);
  EXPECT_EQ(modules::i18n::current_locale(), "fr");
  EXPECT_EQ(modules::i18n::LOCALE_VERSION().load(), before + 1);
  // Codes must match exactly: "EN" is not taken as English but falls back to pt, and the call
  // still succeeds.
  EXPECT_EQ(call(ipc, "set_app_locale", {{"locale", "EN"}}), nullptr);
  EXPECT_EQ(modules::i18n::current_locale(), "pt");
  // The interface's own preference is not touched.
  EXPECT_FALSE(database::repositories::get_preference("app_locale")->has_value());

  // A missing, numeric or null locale is refused while the arguments are read.
  for (const json& args : {json::object(), json{{"locale", 5}}, json{{"locale", nullptr}}}) {
    const auto reply = ipc.call("set_app_locale", args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok) << args.dump();
    EXPECT_TRUE(reply->value.get<std::string>().starts_with(
        "invalid args `locale` for command `set_app_locale`"))
        << reply->text;
  }
  // Only the two valid calls above reached the handler; the three refused ones never started it.
  EXPECT_EQ(ipc.handler_starts("set_app_locale"), 2u);
}

}  // namespace
}  // namespace tovrel::interface::tray
