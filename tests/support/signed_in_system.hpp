#pragma once
// What the tests of the whole actor system with real sign-ins share: a data folder of their own,
// the fake web service with the album "Casamento" and its token, no waits between the web
// client's retries, and the database gate the sign-ins go through.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "actors/registry.hpp"
#include "database/connection.hpp"
#include "fake-service/fake_service.hpp"
#include "http/retry.hpp"
#include "interface/monitoring/watcher.hpp"
#include "interface/storage/database.hpp"
#include "platform/app_handle.hpp"
#include "support/actor_system_end.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"

namespace tovrel::test {

struct SignedInSystem {
  explicit SignedInSystem(const std::string& name)
      : root(std::filesystem::canonical(fresh_dir(name))) {}
  // The workers read the environment set here: they end before it is put back.
  ~SignedInSystem() { end_actor_system(actors::ACTOR_REGISTRY()); }

  // The service with the album and its token; the data folder is set before.
  void start_service() {
    fake.start();
    api_url.emplace("TOVREL_API_URL", fake.api_url());
    album = fake.add_target({.title = "Casamento"}).id;
    token.emplace(fake.token());
  }

  std::expected<std::string, std::string> sign_in(const std::string& user) {
    return interface::storage::init_user_database(gate, user, std::nullopt, std::nullopt);
  }

  // The album's monitoring of `folder` and its subfolders, as the interface starts it.
  std::expected<std::string, shared::AppError> monitor(const std::filesystem::path& folder) {
    return interface::monitoring::start_monitor(app,
                                                {.target_id = album,
                                                 .target_type = "album",
                                                 .target_name = "Casamento",
                                                 .folder_path = folder.string(),
                                                 .include_subdirs = true},
                                                {});
  }

  // The single number `sql` answers in the published database; -1 when it cannot be read.
  static std::int64_t count(const std::string& sql) {
    auto pool = database::get_pool();
    if (!pool) return -1;
    auto conn = (*pool)->get();
    if (!conn) return -1;
    return conn->get().query_scalar<std::int64_t>(sql).value_or(-1);
  }

  // `n` small photos named "<prefix>_NNN.jpg".
  static void write_photos(const std::filesystem::path& folder, const std::string& prefix, int n) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < n; ++i) {
      std::ofstream(folder / fmt::format("{}_{:03}.jpg", prefix, i), std::ios::binary)
          << prefix << " foto " << i;
    }
  }

  std::filesystem::path root;
  ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").string()};
  ScopedEnv home{"HOME", (root / "home").string()};
  fake::FakeService fake{fake::Options{}};
  std::optional<ScopedEnv> api_url;
  ScopedEnv no_proxy{"NO_PROXY", "127.0.0.1"};
  ScopedEnv api_fallback{"API_URL", std::nullopt};
  std::optional<ScopedToken> token;
  std::shared_ptr<platform::RecordingAppHandle> app =
      std::make_shared<platform::RecordingAppHandle>();
  http::ScopedRetryDeps no_retry_waits{
      http::RetryDeps{[](std::stop_token, std::chrono::milliseconds) { return true; },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
  interface::storage::DatabaseGate gate;
  std::string album;
};

}  // namespace tovrel::test
