// Process entry. Until the desktop shell exists, the program sets up error reporting and
// logging, reports its identity and ends.
#include <fmt/format.h>

#include "modules/maintenance/bootstrap_hooks.hpp"
#include "observability/sentry.hpp"
#include "shared/version.hpp"
#include "telemetry/log.hpp"
#include "telemetry/setup.hpp"

namespace {
constexpr const char* kTarget = "app::main";
}

int main() {
  using namespace tovrel;
  const auto config = observability::SentryConfig::from_env();
  const auto state = observability::start_reporting(config);
  telemetry::init();
  if (state == observability::ReportingState::Active) {
    telemetry::debug(kTarget, "[Sentry] inicializado",
                     {{"env", config.environment}, {"release", config.release}, {"source", "runtime env"}});
  } else if (state == observability::ReportingState::InvalidDsn) {
    telemetry::warn(kTarget, "[Sentry] SENTRY_DSN inválido - integração desabilitada");
  } else {
    telemetry::info(kTarget,
                    "[Sentry] SENTRY_DSN vazio - integração desabilitada (nenhum ERROR será enviado)");
  }
  observability::configure_panic_handler();
  modules::maintenance::install_bootstrap_hooks();
  telemetry::info(kTarget, fmt::format("{} {}", kAppName, kAppVersion),
                  {{"version", kAppVersion}});
  return 0;
}
