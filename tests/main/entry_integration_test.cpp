// The entry's own pieces: the reporting status line and the context built on its large stack.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "context/app_config.hpp"
#include "main/entry.hpp"
#include "support/fixture_assets.hpp"
#include "support/log_capture.hpp"
#include "support/test_dirs.hpp"

namespace tovrel::main {
namespace {

using observability::ReportingState;

// Each case sets up the config's DSN, the variable and the state by hand, so the log line is
// checked without starting any reporting.
TEST(Entry, ReportingStatusLine) {
  struct Case {
    std::string dsn;
    // nullopt leaves SENTRY_DSN out of the environment. The last two cases differ only here: the
    // same DSN gives "runtime env" when the variable holds it and "build-time env" when it is
    // unset.
    std::optional<std::string> env_dsn;
    ReportingState state;
    telemetry::Level level;
    std::string message;
    std::string source;
  };
  const std::string dsn = "https://key@o1.ingest.example/1";
  const std::vector<Case> cases = {
      {"", std::nullopt, ReportingState::Disabled, telemetry::Level::Info,
       "[Sentry] SENTRY_DSN vazio - integração desabilitada (nenhum ERROR será enviado)", ""},
      {" \t", " \t", ReportingState::Disabled, telemetry::Level::Info,
       "[Sentry] SENTRY_DSN vazio - integração desabilitada (nenhum ERROR será enviado)", ""},
      {dsn, dsn, ReportingState::Active, telemetry::Level::Debug, "[Sentry] inicializado",
       "runtime env"},
      {dsn, std::nullopt, ReportingState::Active, telemetry::Level::Debug, "[Sentry] inicializado",
       "build-time env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn + "|" + c.source);
    test::ScopedEnv env("SENTRY_DSN", c.env_dsn);
    test::LogCapture logs;
    observability::SentryConfig config;
    config.dsn = c.dsn;
    log_reporting_status(config, c.state);
    const auto events = logs->events();
    // Stops the test on a wrong count, since events[0] is read next.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].message, c.message);
    if (!c.source.empty()) {
      EXPECT_EQ(telemetry::value_text(events[0].find("source")->value), c.source);
      EXPECT_EQ(telemetry::value_text(events[0].find("env")->value), "production");
      EXPECT_EQ(telemetry::value_text(events[0].find("release")->value), "app@2.6.2+6d3ae27c");
    }
  }
}

TEST(Entry, ContextIsBuiltOnAnEightMebibyteStack) {
  // Filled in by the callback through the reference and read once the build has returned.
  std::size_t stack = 0;
  auto built = build_context_on_large_stack([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the thread that runs the callback, so the size is that of the
    // stack the context is really built on, not of the test's own thread.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return context::build_app_context(context::app_config(), context::embedded_fixture());
  });
  ASSERT_TRUE(built.has_value()) << built.error();
  // A larger stack passes too; only a smaller one fails.
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_EQ(built->config().window.label, "main");

  // An error returned by the callback comes back with its text unchanged.
  EXPECT_EQ(build_context_on_large_stack([]() -> std::expected<context::AppContext, std::string> {
              return std::unexpected(std::string("índice de outra build"));
            }).error(),
            "índice de outra build");
  // A throw does not reach the caller as an exception: its what() text becomes the error, just
  // like a returned one.
  EXPECT_EQ(build_context_on_large_stack([]() -> std::expected<context::AppContext, std::string> {
              throw std::runtime_error("boom");
            }).error(),
            "boom");
}

}  // namespace
}  // namespace tovrel::main
