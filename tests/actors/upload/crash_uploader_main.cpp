// The program's upload path in a process of its own, for tests that kill it with SIGKILL and
// start it again on the same database: the real bootstrap (with its recovery) of the user
// database under XDG_DATA_HOME, then the actor system, which uploads whatever the queue holds
// to TOVREL_API_URL with the token TOVREL_CRASH_TOKEN until the process is killed. Videos go by
// multipart from 4 MiB on, in parts of 1 MiB, so that small files exercise that road.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "actors/registry.hpp"
#include "actors/upload/worker_actor.hpp"
#include "database/bootstrap.hpp"
#include "modules/maintenance/bootstrap_hooks.hpp"
#include "platform/app_handle.hpp"
#include "platform/credential_store.hpp"
#include "shared/version.hpp"
#include "support/actor_system.hpp"
#include "support/platform/memory_credential_store.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/platform/slots.hpp"

namespace {

using namespace tovrel;

const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

int main() {
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  store->set_secret(shared::kBundleIdentifier, modules::auth::kCredentialAccount,
                    std::string(env_or("TOVREL_CRASH_TOKEN", "")));
  (void)platform::set_credential_store(store);
  modules::maintenance::install_bootstrap_hooks();
  auto opened = database::init_user_database_blocking(env_or("TOVREL_CRASH_USER", "1"), "Teste",
                                                      "teste@example.com");
  if (!opened) {
    std::fprintf(stderr, "bootstrap: %s\n", opened.error().c_str());
    return 2;
  }
  // The retries of the web-service calls do not wait.
  http::ScopedRetryDeps no_retry_waits{
      http::RetryDeps{[](std::stop_token, std::chrono::milliseconds) { return true; },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
  actors::ActorSystemSettings settings = test::fast_actor_settings();
  settings.upload.worker_deps.transfer = [](const actors::upload::TransferRequest& request) {
    http::upload::TransferDeps deps;
    deps.sleep = [](std::chrono::milliseconds) {};
    deps.multipart_threshold = 4ULL << 20;
    deps.multipart.limits = {1ULL << 20, 1ULL << 20};
    return actors::upload::run_transfer(request, std::move(deps));
  };
  auto started = actors::init_actor_system(std::make_shared<platform::RecordingAppHandle>(),
                                           std::move(settings));
  if (!started) {
    std::fprintf(stderr, "actors: %s\n", started.error().c_str());
    return 3;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
