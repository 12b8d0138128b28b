/*
 * Signs users in through the blocking database opener and checks what the installed hooks leave in
 * the tables, the log and the process-wide flags. Each test points XDG_DATA_HOME at a fresh
 * directory, installs the hooks and signs in more than once: the first sign-in gives a database to
 * seed with rows, and a later one for the same user meets those rows. The hooks, the pause switch,
 * the ready flag and the pool are shared by the whole process, so each test clears them at its
 * end.
 */
#include "modules/maintenance/bootstrap_hooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "database/bootstrap.hpp"
#include "database/pending_signal.hpp"
#include "modules/tray/state.hpp"
#include "support/database/pool_slot.hpp"
#include "support/telemetry/layers.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::maintenance {
namespace {

// A hook, a raised flag or an open pool would otherwise carry over into the next test of the same
// process.
void remove_hooks() {
  database::set_maintenance_hook(nullptr);
  database::set_recovery_hook(nullptr);
  database::set_load_stored_state_hook(nullptr);
  database::set_opened_hook(nullptr);
  tray::UPLOADS_PAUSED.store(false);
  (void)database::take_global_pool();
  database::DATABASE_READY.store(false);
}

TEST(BootstrapHooks, SignInRunsMaintenanceAndRecoversInterruptedUploads) {
  const auto root = test::fresh_dir("hooks");
  test::ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
  auto capture = std::make_shared<telemetry::CaptureLayer>();
  const auto layer = telemetry::add_layer(capture);
  install_bootstrap_hooks();

  auto first = database::init_user_database_blocking("u1", std::nullopt, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error();
  {
    auto pool = database::get_pool();
    ASSERT_TRUE(pool.has_value());
    auto c = (*pool)->get();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->get().execute_batch(R"sql(
      INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'A');
      INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress)
        VALUES ('u', 't', 'a.jpg', '/a.jpg', 1, 'uploading', 40);
    )sql"));
  }
  // Drops what the first sign-in logged, so the completion line found below can only come from the
  // second.
  capture->clear();
  auto again = database::init_user_database_blocking("u1", std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(database::DATABASE_READY.load());
  EXPECT_FALSE(capture->matching("[Maintenance] Ciclo concluído").empty());
  auto pool = database::get_pool();
  ASSERT_TRUE(pool.has_value());
  auto c = (*pool)->get();
  ASSERT_TRUE(c.has_value());
  // The row was seeded as uploading at 40, so this one text proves that both the status and the
  // progress were reset.
  EXPECT_EQ(c->get().query_scalar<std::string>(
                "SELECT status || ' ' || progress FROM uploads WHERE id = 'u'"),
            "pending 0");

  telemetry::remove_layer(layer);
  remove_hooks();
}

// Each sign-in takes the stored pause of the database it opens, whatever the switch held, and a
// database that opens with pending rows tells the queue's listeners at once.
TEST(BootstrapHooks, EachSignInLoadsItsStoredPauseAndAnnouncesItsPendingRows) {
  const auto root = test::fresh_dir("hooks-pause");
  test::ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
  install_bootstrap_hooks();
  std::atomic<std::size_t> words{0};
  auto listening = database::on_pending_rows([&] { ++words; });
  // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on to its next
  // line.
  const auto sign_in = [](const std::string& user) {
    auto opened = database::init_user_database_blocking(user, std::nullopt, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  };

  sign_in("u1");
  {
    auto pool = database::get_pool();
    ASSERT_TRUE(pool.has_value());
    auto c = (*pool)->get();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->get().execute_batch(R"sql(
      INSERT INTO preferences (key, value) VALUES ('uploads_paused', 'true');
      INSERT INTO targets (id, type, name) VALUES ('t', 'album', 'A');
      INSERT INTO uploads (id, target_id, file_name, file_path, file_size, status, progress)
        VALUES ('p', 't', 'a.jpg', '/a.jpg', 1, 'pending', 0);
    )sql"));
  }
  // The preference went straight into the table, so the switch stays off until u1 signs in again.
  EXPECT_FALSE(tray::UPLOADS_PAUSED.load());
  sign_in("u2");
  EXPECT_FALSE(tray::UPLOADS_PAUSED.load());
  EXPECT_EQ(words.load(), 0u) << "u2 has no pending rows";
  // Reopening u1 reads its stored pause and finds its one pending row, so the switch goes on and
  // the count goes from 0 to 1.
  sign_in("u1");
  EXPECT_TRUE(tray::UPLOADS_PAUSED.load());
  EXPECT_EQ(words.load(), 1u);
  // u2 has no stored pause, so opening it must switch off what u1 left on.
  sign_in("u2");
  EXPECT_FALSE(tray::UPLOADS_PAUSED.load());
  remove_hooks();
}

}  // namespace
}  // namespace tovrel::modules::maintenance
