#include "modules/maintenance/bootstrap_hooks.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "database/bootstrap.hpp"
#include "support/test_dirs.hpp"
#include "telemetry/log.hpp"

namespace tovrel::modules::maintenance {
namespace {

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
  capture->clear();
  auto again = database::init_user_database_blocking("u1", std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(database::DATABASE_READY.load());
  EXPECT_FALSE(capture->matching("[Maintenance] Ciclo concluído").empty());
  auto pool = database::get_pool();
  ASSERT_TRUE(pool.has_value());
  auto c = (*pool)->get();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get().query_scalar<std::string>("SELECT status || ' ' || progress FROM uploads WHERE id = 'u'"),
            "pending 0");

  telemetry::remove_layer(layer);
  database::set_maintenance_hook(nullptr);
  database::set_recovery_hook(nullptr);
  (void)database::take_global_pool();
  database::DATABASE_READY.store(false);
}

}  // namespace
}  // namespace tovrel::modules::maintenance
