// The setup hook against the real actor system and a real user database, and its failures.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "actors/channels.hpp"
#include "actors/registry.hpp"
#include "main/setup.hpp"
#include "modules/i18n/i18n.hpp"
#include "modules/notifications/notify.hpp"
#include "modules/system/disk_alert.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"
#include "support/user_db.hpp"

namespace tovrel::main {
namespace {

using namespace std::chrono_literals;

class SetupHookTest : public test::UserDbTest {
 protected:
  // The start takes the language of the data folder's locale.txt; the next test finds "pt".
  void TearDown() override {
    {
      std::unique_lock lock(modules::i18n::APP_LOCALE().mutex);
      modules::i18n::APP_LOCALE().code = "pt";
    }
    test::UserDbTest::TearDown();
  }
  // Seams that record the order; the actors and the recovery are the program's own.
  SetupDeps recording() {
    SetupDeps deps;
    deps.create_tray = [this](std::shared_ptr<platform::AppHandle> handle) {
      (void)handle;
      steps.push_back("tray");
      return std::expected<void, std::string>();
    };
    deps.start_tray_polling = [this](std::shared_ptr<platform::AppHandle>) {
      steps.push_back("polling");
    };
    deps.start_folder_return = [](std::shared_ptr<platform::AppHandle>) {};
    return deps;
  }

  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  std::vector<std::string> steps;
};

TEST_F(SetupHookTest, StartsTheProgramsWork) {
  const auto data = test::fresh_dir("data");
  std::ofstream(data / "locale.txt") << "en\n";
  app->set_app_data_dir(data);
  test::LogCapture logs;

  auto ready = setup_app_handlers(app, recording());
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"tray", "polling"}));

  // The real actors answer once they are up: the pool reports its two first workers.
  ASSERT_TRUE(test::eventually([] { return actors::get_registry().has_value(); }, 10s));
  auto pool = actors::pool_sender();
  ASSERT_TRUE(pool.has_value());
  auto [reply, answer] = runtime::oneshot<actors::upload::PoolMetrics>();
  ASSERT_TRUE(actors::send_message<actors::upload::PoolMessage>(
      *pool, actors::upload::GetMetrics{std::move(reply)}));
  const auto metrics = answer.recv_for(10s);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->workers, 2U);
  EXPECT_TRUE(test::eventually([&] {
    return !logs->matching("[Main] - começando worker de recuperação periódica").empty();
  }));

  const auto manager = modules::notifications::get_notification_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->batch_window_secs(), 30U);
  EXPECT_EQ(modules::system::APP_HANDLE().get(),
            std::optional<std::shared_ptr<platform::AppHandle>>(app));
  EXPECT_EQ(modules::i18n::APP_DATA_DIR().get(), std::optional<std::filesystem::path>(data));
  EXPECT_EQ(modules::i18n::current_locale(), "en");
  EXPECT_EQ(modules::i18n::LOCALE_VERSION().load(), 0U) << "loading the file is no change";

  // Closing "main" hides it and keeps it.
  EXPECT_EQ(app->request_close("main"), platform::CloseRequest::Veto);
  ASSERT_TRUE(app->window("main").has_value());
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_EQ(logs->matching("[Main] - escondendo janela (clique no botão fechar)").size(), 1U);

  // The actor system starts once per process: a second hook logs the failure and goes on.
  ASSERT_TRUE(setup_app_handlers(app, recording()).has_value());
  EXPECT_TRUE(test::eventually(
      [&] { return !logs->matching("[Main] - deu erro ao iniciar os actors").empty(); }));
  const auto failed = logs->matching("[Main] - deu erro ao iniciar os actors");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].level, telemetry::Level::Error);
  ASSERT_NE(failed[0].find("error"), nullptr);
  EXPECT_EQ(telemetry::value_text(failed[0].find("error")->value),
            "ActorManager já foi inicializado");
}

TEST_F(SetupHookTest, FailuresAndMissingPieces) {
  test::LogCapture logs;
  app->set_window("main", std::nullopt);
  auto deps = recording();
  deps.start_actors = [](std::shared_ptr<platform::AppHandle>) {
    return std::expected<void, std::string>();
  };
  deps.start_recovery = [] {};
  // No data folder: a warning and the language stays.
  ASSERT_TRUE(setup_app_handlers(app, deps).has_value());
  EXPECT_EQ(logs->matching("[Main] - não foi possível obter app_data_dir; tray pode iniciar em PT")
                .size(),
            1U);
  EXPECT_EQ(modules::i18n::current_locale(), "pt");
  // Without "main" nothing is attached: the window's own close stays.
  app->set_window("main", platform::RecordingAppHandle::WindowState{});
  EXPECT_EQ(app->request_close("main"), platform::CloseRequest::Allow);

  // A tray that cannot be made ends start-up with its error.
  deps.create_tray = [](std::shared_ptr<platform::AppHandle>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("sem ícone padrão"));
  };
  EXPECT_EQ(setup_app_handlers(app, deps),
            (std::expected<void, std::string>(std::unexpected(std::string("sem ícone padrão")))));
}

}  // namespace
}  // namespace tovrel::main
