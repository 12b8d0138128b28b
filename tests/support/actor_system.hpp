#pragma once
// What the tests of the whole actor system share: the fake service with an album, its token and
// the user database; the system's settings with every interval in milliseconds; the monitoring
// of a folder; and the digest a stored object is compared with. The actor system starts once
// per process, so each case needs a process of its own (CTest runs every case alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actors/registry.hpp"
#include "fake-service/digest.hpp"
#include "fake-service/fake_service.hpp"
#include "http/retry.hpp"
#include "interface/monitoring/watcher.hpp"
#include "platform/app_handle.hpp"
#include "runtime/sleep.hpp"
#include "support/actor_system_end.hpp"
#include "support/platform/recording_app_handle.hpp"
#include "support/test_dirs.hpp"
#include "support/token.hpp"
#include "support/user_db.hpp"

namespace tovrel::test {

inline actors::ActorSystemSettings fast_actor_settings() {
  using namespace std::chrono_literals;
  actors::ActorSystemSettings settings;
  settings.discovery.readiness_interval = 20ms;
  settings.discovery.reconcile_delay = 50ms;
  settings.discovery.settle_window = 0ms;
  settings.folder.period = 50ms;
  settings.upload.resize_interval = 50ms;
  settings.upload.worker.idle_sleep = 20ms;
  // Every wait of a worker (the transfer's pause before another PUT among them) at most 20 ms.
  settings.upload.worker.sleep = [](std::chrono::milliseconds d) {
    runtime::sleep_plain(std::min<std::chrono::milliseconds>(d, 20ms));
  };
  // The queue's back-off while the table is empty (seconds) runs a hundred times faster, its
  // waits for a window's end with it.
  constexpr int kQueueRate = 100;
  settings.upload.queue.clock = [origin = std::chrono::steady_clock::now(), rate = kQueueRate] {
    return origin + (std::chrono::steady_clock::now() - origin) * rate;
  };
  settings.upload.queue.clock_rate = kQueueRate;
  return settings;
}

inline std::string file_sha256(const std::filesystem::path& path) {
  fake::Digest digest(fake::Digest::Kind::sha256);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return digest.hex();
}

class ActorSystemTest : public ::testing::Test {
 protected:
  // The workers read the environment this fixture sets: they end before it is put back.
  ~ActorSystemTest() override { end_actor_system(actors::ACTOR_REGISTRY()); }

  // The fake service with the album "Casamento" and its token, then the user database.
  void start_service(fake::Options options = {}) {
    fake_.emplace(std::move(options));
    fake_->start();
    api_url_.emplace("TOVREL_API_URL", fake_->api_url());
    album_ = fake_->add_target({.title = "Casamento"}).id;
    token_.emplace(fake_->token());
    auto opened = UserDb::open("db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_.emplace(std::move(*opened));
  }

  // The actor system, then the album's monitoring of the folder.
  void start_monitoring(actors::ActorSystemSettings settings, const std::filesystem::path& folder,
                        bool include_subdirs) {
    auto started = actors::init_actor_system(app_, std::move(settings));
    ASSERT_TRUE(started.has_value()) << started.error();
    auto monitor = interface::monitoring::start_monitor(app_,
                                                        {.target_id = album_,
                                                         .target_type = "album",
                                                         .target_name = "Casamento",
                                                         .folder_path = folder.string(),
                                                         .include_subdirs = include_subdirs},
                                                        {});
    ASSERT_TRUE(monitor.has_value()) << monitor.error().to_string();
  }

  std::optional<fake::FakeService> fake_;
  std::optional<ScopedEnv> api_url_;
  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1"};
  ScopedEnv api_fallback_{"API_URL", std::nullopt};
  std::optional<ScopedToken> token_;
  std::optional<UserDb> db_;
  std::shared_ptr<platform::RecordingAppHandle> app_ =
      std::make_shared<platform::RecordingAppHandle>();
  http::ScopedRetryDeps no_retry_waits_{
      http::RetryDeps{[](std::stop_token, std::chrono::milliseconds) { return true; },
                      [](std::uint64_t) -> std::uint64_t { return 0; }}};
  std::string album_;
};

}  // namespace tovrel::test
