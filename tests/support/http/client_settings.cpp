#include "support/http/client_settings.hpp"

#include <mutex>
#include <utility>

namespace tovrel::http {

namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

SharedClientSettings& configured_settings() {
  static SharedClientSettings settings;
  return settings;
}

}  // namespace

void set_client_settings_for_tests(TestClientSettings settings) {
  std::lock_guard lock(settings_mutex());
  configured_settings() = std::move(settings);
}

// Takes the place of the program's definition, which answers the defaults.
SharedClientSettings shared_client_settings() {
  std::lock_guard lock(settings_mutex());
  return configured_settings();
}

}  // namespace tovrel::http
