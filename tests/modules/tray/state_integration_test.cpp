// The pause switch over a real user database: stored on every change, loaded once, and kept
// across a restart.
#include "modules/tray/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/repositories/preferences.hpp"
#include "support/database/pool_slot.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/user_db.hpp"

namespace tovrel::modules::tray {
namespace {

namespace prefs = database::repositories;

std::optional<std::string> stored() {
  auto value = prefs::get_preference(kPausedPreference);
  return value ? *value : std::nullopt;
}

class PauseSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    UPLOADS_PAUSED.store(false);
    auto opened = test::UserDb::open("db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db.emplace(std::move(*opened));
  }
  void TearDown() override {
    ASSERT_TRUE(test::spawned_tasks_done());
    UPLOADS_PAUSED.store(false);
  }

  // Until every background write of the switch has landed.
  static void settle() { ASSERT_TRUE(test::spawned_tasks_done()); }

  std::optional<test::UserDb> db;
};

TEST_F(PauseSwitch, EveryWriterStoresTheNewValue) {
  struct Step {
    void (*call)();
    bool paused;
  };
  const Step steps[] = {{toggle_pause, true},  {toggle_pause, false},   {pause_uploads, true},
                        {pause_uploads, true}, {resume_uploads, false}, {resume_uploads, false}};
  for (const auto& step : steps) {
    step.call();
    EXPECT_EQ(UPLOADS_PAUSED.load(), step.paused);
    settle();
    EXPECT_EQ(stored(), step.paused ? "true" : "false");
  }
}

TEST_F(PauseSwitch, APauseSurvivesARestart) {
  pause_uploads();
  settle();
  // A new process: the switch starts free, the same file is opened again.
  const auto file = db->file();
  db.reset();
  UPLOADS_PAUSED.store(false);
  auto reopened = database::Pool::open(file);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  database::set_global_pool(*reopened);
  initialize_pause_state(*reopened);
  EXPECT_TRUE(UPLOADS_PAUSED.load());

  resume_uploads();
  settle();
  UPLOADS_PAUSED.store(true);
  initialize_pause_state(*reopened);
  EXPECT_FALSE(UPLOADS_PAUSED.load());
  (void)database::take_global_pool();
}

TEST_F(PauseSwitch, OnlyExactlyTrueLoadsAsPaused) {
  struct Case {
    std::optional<std::string> value;
    bool paused;
  };
  const Case cases[] = {{"true", true},   {"True", false}, {"TRUE", false}, {" true", false},
                        {"true ", false}, {"1", false},    {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(prefs::set_preference(kPausedPreference, *c.value));
    } else {
      ASSERT_TRUE(db->conn()->execute("DELETE FROM preferences", {}));
    }
    UPLOADS_PAUSED.store(!c.paused);  // whatever the switch held is replaced
    test::LogCapture logs;
    initialize_pause_state(db->pool());
    EXPECT_EQ(UPLOADS_PAUSED.load(), c.paused) << c.value.value_or("none");
    const auto loaded = logs->matching("[Tray] Estado de pause carregado: ");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].message,
              std::string("[Tray] Estado de pause carregado: ") + (c.paused ? "PAUSADO" : "ativo"));
  }
}

TEST_F(PauseSwitch, WithoutADatabaseTheSwitchChangesButIsNotStored) {
  db.reset();
  test::LogCapture logs;
  pause_uploads();
  EXPECT_TRUE(UPLOADS_PAUSED.load());
  settle();
  EXPECT_EQ(logs->matching("[Tray] - erro ao salvar estado de pause: ").size(), 1u);
  // No database to read: the switch becomes free.
  initialize_pause_state(nullptr);
  EXPECT_FALSE(UPLOADS_PAUSED.load());
}

// The stored value is read from the database being opened, not the one published: the
// bootstrap loads it before that database is handed out. A read that stays busy through its
// retries holds the uploads, with a WARN, whatever is stored.
TEST_F(PauseSwitch, TheOpeningDatabasesValueIsLoadedAndABusyReadCountsAsPaused) {
  ASSERT_TRUE(prefs::set_preference(kPausedPreference, "true"));
  database::PoolSettings one;
  one.max_connections = 1;
  one.checkout_timeout = std::chrono::milliseconds(5);
  auto other = test::UserDb::open("other", one);
  ASSERT_TRUE(other.has_value()) << other.error();
  auto other_pool = other->pool();
  {
    database::PoolBinding bound(other_pool);
    ASSERT_TRUE(prefs::set_preference(kPausedPreference, "false"));
  }
  database::set_global_pool(db->pool());  // the previous user's, paused
  initialize_pause_state(other_pool);
  EXPECT_FALSE(UPLOADS_PAUSED.load());

  auto held = other_pool->get();  // its only connection: every read times out
  ASSERT_TRUE(held.has_value());
  int waits = 0;
  test::LogCapture logs;
  initialize_pause_state(other_pool, [&](std::chrono::milliseconds) { ++waits; });
  EXPECT_TRUE(UPLOADS_PAUSED.load());
  EXPECT_EQ(waits, 4);  // five attempts
  const auto warned = logs->matching("[Tray] - estado de pause ilegível; uploads ficam pausados");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
}

}  // namespace
}  // namespace tovrel::modules::tray
